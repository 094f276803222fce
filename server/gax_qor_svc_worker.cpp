/*
 * Runs one worker thread that serves a set of connection contexts registered with a socket waiter,
 * taking commands from other threads through a work queue and a separate list of returned
 * contexts. Each pass handles queued items first, then sweeps contexts that have pending interrupt
 * flags or are due a time-out check, then waits on the sockets and steps each ready context in the
 * wait pass that matches its priority tag. A step never removes a registration directly: it marks
 * it for removal or for hand-over, and RemoveMarked unregisters, stops or lends it after the scan.
 * Hand-overs pass the context to the service together with a return item reserved beforehand. On
 * termination StopAll stops every registration and drains the queue, and the destructor repeats
 * that work only when StopAll never ran.
 */
#include "server/gax_qor_svc_worker.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <typeinfo>
#include <utility>

#include "foundation/gax_datetime.h"
#include "foundation/gax_strutils.h"
#include "foundation/gax_types.h"
#include "sockets/gax_snps_sockets.h"

namespace gax {

namespace {

// Pads the index to three digits, so 7 gives "Worker[007]"; 24 bytes also hold the longest int32,
// "Worker[-2147483648]".
std::string ThreadNameOf(int32_t aIndex) {
    char text[24];
    std::snprintf(text, sizeof text, "Worker[%03d]", aIndex);
    return text;
}

// Turns configured seconds into waiter ticks in 64-bit arithmetic, so a huge setting cannot
// overflow before the cap; for example 30 seconds gives 30000.
TGaxTick32 CacheTicksOf(const TQORServiceConfig& aCfg) {
    int64_t secs = aCfg.cfg_WorkerThreadCacheTime;
    if (secs <= 0) secs = 60;  // the loader's default; 0 would make the idle wait spin
    int64_t ms = secs * 1000;
    if (ms > static_cast<int64_t>(WAITER_MAX_TIMEOUT)) ms = WAITER_MAX_TIMEOUT;
    return static_cast<TGaxTick32>(ms);
}

}  // namespace

// Same pattern as the thread name plus ": ", used as the prefix of every log line and
// memory-report line.
std::u16string TQORSVCWorker::WorkerName(int32_t aServiceIndex) {
    char text[24];
    std::snprintf(text, sizeof text, "Worker[%03d]: ", aServiceIndex);
    return ByteStrToUnicode(text);
}

TQORSVCWorker::TQORSVCWorker(TQORSVCHost* aService, bool aHotThread, int32_t aServiceIndex)
    : plat::Thread(ThreadNameOf(aServiceIndex)),
      e_Service(aService),
      p_Cfg(&aService->SvcConfig()),
      f_WorkQueue(TQORSVCWorkerItemQueue::kDefaultBlockCapacity),
      f_Waiter(aService->SvcConfig().cfg_ConnectionsPerThread),
      f_HotThread(aHotThread) {
    // The free count starts from the waiter's own capacity, not from the configured connection
    // count.
    f_Capacity = f_Waiter.Capacity();
    wrkFreeCount = f_Capacity;
    wrkReservCount = 0;
    // MarkResource lists a registration at most once because it skips anything already marked, so
    // this reserve covers a full waiter without reallocating.
    f_ResourcesToDelete.reserve(static_cast<size_t>(f_Capacity) + 2);
    // A hand-over is marked before it is listed: the list must not need
    // memory then, or a marked session would be served by nobody.
    f_ResourcesToHandOver.reserve(static_cast<size_t>(f_Capacity) + 2);
    // Computed once, so the idle wait uses this value for the worker's whole life.
    f_ThreadCacheTicks = CacheTicksOf(*p_Cfg);
    StringBldReserve(f_WSBU, 320);
    f_ServiceIndex.store(aServiceIndex, std::memory_order_relaxed);
    // Every context call receives f_Par, and this back-pointer is how it reaches the worker.
    f_Par.sp_Worker = this;
    // Starting point of the time-out grid that TimeoutCheckDue advances.
    f_LastCheckTimeout = GetTick32();
}

TQORSVCWorker::~TQORSVCWorker() {
    // The abort and join come first, so when the thread ran, its StopAll has finished before the
    // leftovers below are handled.
    WorkerForceAbortThread();
    Join();
    // Items pushed after the thread's last look, or to a worker that never ran.
    if (!f_Stopped) {
        ForgetHandOvers();
        RemoveMarked();
        while (f_Waiter.Count() > 0) {
            PWaiter2Resource res = f_Waiter.GetResource(0);
            auto* ctx = static_cast<TQORSVCWrkCtx*>(res->wtr_Context);
            ctx->DisconnectCauseW(TQORSVCDisconnectCause::fsdc_ServerStopped);
            f_Waiter.UnregisterResource(res);
            StopContext(ctx);
        }
    }
    DrainQueueOnStop();
}

void TQORSVCWorker::WorkerForceAbortThread() {
    // Terminate only sets the flag; the interrupt wakes a blocked wait so that the loops actually
    // see it.
    Terminate();
    f_Waiter.SetInterrupt();
}

// ---- the work queue's returns ---------------------------------------------------

TQORSVCWorkerItemQueue::~TQORSVCWorkerItemQueue() {
    // The chain is detached under the lock and freed outside it.
    TQORSVCWorkerQueueItem* chain = nullptr;
    {
        plat::MutexLock lock(f_ReturnsCrit);
        chain = std::exchange(f_ReturnsFirst, nullptr);
        f_ReturnsLast = nullptr;
    }
    while (chain != nullptr) delete std::exchange(chain, chain->Next);
}

// Links the item through its own Next field, so this push needs no memory. Items come from
// ReserveReturn, which means giving a context back cannot fail here.
void TQORSVCWorkerItemQueue::PushReturn(ItemPtr aItem) noexcept {
    if (!aItem) return;
    TQORSVCWorkerQueueItem* item = aItem.release();
    item->Next = nullptr;
    plat::MutexLock lock(f_ReturnsCrit);
    if (f_ReturnsLast != nullptr)
        f_ReturnsLast->Next = item;
    else
        f_ReturnsFirst = item;
    f_ReturnsLast = item;
    f_ReturnsCount.fetch_add(1, std::memory_order_relaxed);
}

// Items come out in the order they were pushed; the method returns null when the list is empty.
TQORSVCWorkerItemQueue::ItemPtr TQORSVCWorkerItemQueue::PullReturn() noexcept {
    plat::MutexLock lock(f_ReturnsCrit);
    TQORSVCWorkerQueueItem* item = f_ReturnsFirst;
    if (item == nullptr) return nullptr;
    f_ReturnsFirst = item->Next;
    if (f_ReturnsFirst == nullptr) f_ReturnsLast = nullptr;
    item->Next = nullptr;
    f_ReturnsCount.fetch_sub(1, std::memory_order_relaxed);
    return ItemPtr(item);
}

// ---- posters ------------------------------------------------------------------

TQORSVCWorkerItemQueue::ItemPtr TQORSVCWorker::NewItem() {
    // Lets a test make every new item fail the same way a real allocation failure would.
    if (TestItemsFail.load(std::memory_order_relaxed)) throw std::bad_alloc();
    return std::make_unique<TQORSVCWorkerQueueItem>();
}

// Turns a failed allocation into a null result; RemoveMarked then keeps the context instead of
// lending it.
TQORSVCWorkerItemQueue::ItemPtr TQORSVCWorker::ReserveReturn(TQORSVCWrkCtx* aContext) noexcept {
    try {
        TQORSVCWorkerItemQueue::ItemPtr item = NewItem();
        item->Code = TQORSVCWorkCode::ReturnContext;
        item->Context = aContext;
        return item;
    } catch (...) {
        return nullptr;
    }
}

// If NewItem throws, nothing has been queued yet. The wake flag is set only after the push.
void TQORSVCWorker::PostItem(TQORSVCWorkCode aCode, TQORSVCWrkCtx* aContext,
                             TQORSVCWorker* aRecipient, uint8_t aResult) {
    TQORSVCWorkerItemQueue::ItemPtr item = NewItem();
    item->Code = aCode;
    item->Context = aContext;
    item->Recipient = aRecipient;
    item->Result = aResult;
    f_WorkQueue.Push(std::move(item));
    WorkerWakeUpFlag.store(true, std::memory_order_release);
}

void TQORSVCWorker::WorkQueue_MemoryReportRequest() {
    PostItem(TQORSVCWorkCode::MemoryReportRequest, nullptr, nullptr);
}
void TQORSVCWorker::WorkQueue_MemoryReportClear() {
    PostItem(TQORSVCWorkCode::MemoryReportClear, nullptr, nullptr);
}
void TQORSVCWorker::WorkQueue_AddNewContext(TQORSVCWrkCtx* aContext) {
    PostItem(TQORSVCWorkCode::AddNewContext, aContext, nullptr);
}
void TQORSVCWorker::WorkQueue_MoveContextTo(TQORSVCWorker* aRecepientWorker) {
    PostItem(TQORSVCWorkCode::MoveContextTo, nullptr, aRecepientWorker);
}
void TQORSVCWorker::WorkQueue_AddOldContext(TQORSVCWrkCtx* aContext) {
    PostItem(TQORSVCWorkCode::AddOldContext, aContext, nullptr);
}
// Reuses the item reserved when the context left, so the return can always be queued; a null item
// is dropped.
void TQORSVCWorker::WorkQueue_ReturnContext(TQORSVCWorkerItemQueue::ItemPtr aReturn,
                                            TQORSVCWorkerExecResult aResult) noexcept {
    if (!aReturn) return;
    aReturn->Result = static_cast<uint8_t>(aResult);
    f_WorkQueue.PushReturn(std::move(aReturn));
    WorkerWakeUpFlag.store(true, std::memory_order_release);
}

// ---- thread body ----------------------------------------------------------------

void TQORSVCWorker::LogError(std::u16string_view aText) {
    std::u16string line = WorkerName(WorkerServiceIndex());
    line.append(aText);
    e_Service->evnt_Srv_Error(line);
}

// Any failure while logging is swallowed, because this function must not throw.
void TQORSVCWorker::OnThreadException(const std::exception* aError) noexcept {
    try {
        std::u16string text = u"Thread: ";
        text += aError ? DescribeException(*aError) : std::u16string(u"unknown exception");
        LogError(text);
    } catch (...) {
    }
}

// An idle wait alternates with a pass, so a new worker waits before it serves anything. StopAll
// runs only after the loop has seen Terminated.
void TQORSVCWorker::Execute() {
    f_ThreadIsStarted.store(true, std::memory_order_release);
    bool idle = true;  // the first pass starts from the idle wait
    while (!Terminated()) {
        try {
            if (idle) {
                IdleWait();
                idle = false;
                continue;
            }
            Pass();
        } catch (...) {
            // A failing pass must not end the thread: the contexts stay
            // registered and the next pass serves them.
            try {
                LogError(u"Main loop: " + DescribeCurrentException());
            } catch (...) {
            }
            SleepMs(kErrorPauseMs);
        }
    }
    StopAll();
}

// Each time-out of the cache wait makes a worker that is not hot report itself idle to the
// service, and it keeps waiting. An event, interrupt or error ends the wait, while a hot thread
// never reports.
void TQORSVCWorker::IdleWait() {
    for (;;) {
        if (Terminated()) return;
        const TWaiterResult r = f_Waiter.WaitFor(f_ThreadCacheTicks);
        PublishWakes();
        if (Terminated() || r != wr_Timeout) break;
        if (f_HotThread) continue;
        e_Service->SvcPoster().ServQueue_WorkerIdle(this);
    }
    // Time spent idle is not time contexts waited: the grid starts afresh.
    f_LastCheckTimeout = GetTick32();
}

// The waiter calls this at the start of a handler wait, so steps read a fresh "now" from
// sp_CheckTick.
void TQORSVCWorker::StartHandler(TWaiter2HandlerParams* aParams) {
    static_cast<TQORSVCWorker*>(aParams->w2hp_WaiterContext)->f_Par.sp_CheckTick = GetTick32();
}

// Static trampoline: the waiter context is the worker itself, set up in Pass.
void TQORSVCWorker::IterHandler(TWaiter2HandlerParams* aParams) {
    static_cast<TQORSVCWorker*>(aParams->w2hp_WaiterContext)->Dispatch(aParams);
}

void TQORSVCWorker::Pass() {
    f_Par.sp_CheckTick = GetTick32();
    // Queue items are handled before any socket step, so a context added here can be swept in the
    // same pass.
    if (f_WorkQueue.Pending() > 0) {
        HandleWorkQueue();
        RemoveMarked();
    }
    if (f_Waiter.Count() > 0) {
        Sweep();
        RemoveMarked();
    }
    // Items that arrived during the sweep are handled by the next pass before this one waits.
    if (f_WorkQueue.Pending() > 0) return;
    for (;;) {
        if (Terminated()) return;
        // Set by a step that asked for an immediate rerun, or by a hand-over that was declined;
        // returning lets the next pass sweep and step it.
        if (f_ExtraLoop) {
            f_ExtraLoop = false;
            return;
        }
        if (f_Waiter.Count() == 0) {
            IdleWait();
            return;
        }
        TWaiter2WaitParams wp;
        wp.w2wp_StartHandler = &StartHandler;
        wp.w2wp_IterHandler = &IterHandler;
        wp.w2wp_WaiterContext = this;
        // A wait lasts at most one grid, so time-out checks never fall more than one grid behind.
        wp.w2wp_TimeoutTicks = kTimeoutGridMs;
        // Two handler passes: Dispatch steps each ready context only in the pass whose number
        // equals its tag.
        wp.w2wp_PassTotal = 2;
        const TWaiterResult r = f_Waiter.WaitForHandler(wp);
        PublishWakes();
        // Every wait gives the time-out checks their turn, whatever it
        // returned: a socket that keeps its worker busy cannot keep the
        // other contexts from timing out.
        TimeoutSweep();
        RemoveMarked();
        if (r == wr_Interrupt) return;
        if (r == wr_Error) {
            LogError(u"Wait: " + FormatSocketSysError(f_Waiter.LastWaitErrorCode()));
            SleepMs(kErrorPauseMs);
            return;
        }
    }
}

void TQORSVCWorker::PublishWakes() {
    // Reports only the growth of the waiter's sleep counter; if Sleeps is 10 and 7 were published,
    // 3 are reported.
    const uint64_t sleeps = f_Waiter.Sleeps();
    if (sleeps == f_WakesPublished) return;
    e_Service->SvcPoster().NoteWorkerWakes(sleeps - f_WakesPublished);
    f_WakesPublished = sleeps;
}

// ---- work queue -----------------------------------------------------------------

void TQORSVCWorker::HandleWorkQueue() {
    std::array<TQORSVCWorkerItemQueue::ItemPtr, kWorkBatch> batch;
    // Regular items fill the batch first, and returns then take whatever room is left, up to
    // kWorkBatch.
    int32_t n = f_WorkQueue.PullBatch(batch);
    // The returns come in the same batch: a pass takes them as early as the rest.
    while (n < kWorkBatch) {
        TQORSVCWorkerItemQueue::ItemPtr item = f_WorkQueue.PullReturn();
        if (!item) break;
        batch[static_cast<size_t>(n++)] = std::move(item);
    }
    for (int32_t i = 0; i < n; ++i) {
        // One item's failure is logged and the others still run: a pulled
        // context that nobody handled would never be stopped or reported.
        try {
            HandleItem(*batch[static_cast<size_t>(i)]);
        } catch (...) {
            LogError(u"Main loop: " + DescribeCurrentException());
        }
    }
}

void TQORSVCWorker::RegisterContext(TQORSVCWrkCtx* aContext, PWaiter2Resource& aResource) {
    // Registration may throw (no free slot, for example), so the caller learns through aResource
    // whether it happened.
    aResource = f_Waiter.RegisterResource(aContext, aContext->CtxSocket());
    aContext->CtxWaiterResource = aResource;
    aContext->CtxWaiter = &f_Waiter;
    aContext->SetCtxWorker(this);
    PublishCount();
    // Primes f_Par with the socket, a read wait and no events before the context's first call.
    f_Par.sp_Socket = aContext->CtxSocket();
    f_Par.sp_WaitFlags = wf_Read;
    f_Par.sp_WaiterEvents = 0;
}

void TQORSVCWorker::HandleItem(const TQORSVCWorkerQueueItem& aItem) {
    switch (aItem.Code) {
        case TQORSVCWorkCode::MemoryReportRequest:
            MemoryReport();
            return;
        case TQORSVCWorkCode::MemoryReportClear:
            WorkerMemRepArray.clear();
            return;
        case TQORSVCWorkCode::AddNewContext:
        case TQORSVCWorkCode::AddOldContext: {
            TQORSVCWrkCtx* ctx = aItem.Context;
            if (ctx == nullptr) return;
            PWaiter2Resource res = nullptr;
            try {
                RegisterContext(ctx, res);
                if (aItem.Code == TQORSVCWorkCode::AddNewContext) {
                    ctx->vExecStart(f_Par);
                    f_Waiter.SetWaitMode(res, f_Par.sp_WaitFlags);
                    return;
                }
                // Only the low seven bits carry the result.
                const auto r =
                    static_cast<TQORSVCWorkerExecResult>(ctx->vExecParameters(f_Par) & 0x7F);
                if (r == wer__OK) {
                    f_Waiter.SetWaitMode(res, f_Par.sp_WaitFlags);
                    return;
                }
                // Not usable here as it is: its next step (at the next sweep)
                // finds out and returns a removing result.
                f_Waiter.SetWaitMode(res, wf_CloseOnly);
                ctx->SetWaiterFlag(static_cast<uint16_t>(kWaiterFlagStep));
                // The cause is stored now, ready for when that step removes the context.
                StoreCauseOf(ctx, r);
            } catch (...) {
                // A context that failed to start (or found no free slot) is
                // stopped like any other, so its disconnect is still reported.
                DropFailed(ctx, res);
                // Rethrown so HandleWorkQueue logs it; by now the context is already marked or
                // stopped.
                throw;
            }
            return;
        }
        case TQORSVCWorkCode::ReturnContext:
            ReturnedContext(aItem.Context, static_cast<TQORSVCWorkerExecResult>(aItem.Result));
            return;
        case TQORSVCWorkCode::MoveContextTo: {
            PWaiter2Resource give = nullptr;
            // Scans from the end and gives up the last registration that is not marked; with none,
            // the recipient is told the move was rejected.
            for (int i = f_Waiter.Count() - 1; i >= 0 && give == nullptr; --i) {
                PWaiter2Resource r = f_Waiter.GetResource(i);
                if (r->wtr_BadMarker == 0) give = r;
            }
            if (give == nullptr) {
                e_Service->SvcPoster().ServQueue_WorkerRejectedContex(aItem.Recipient);
                return;
            }
            TQORSVCWrkCtx* ctx = GiveUp(give);
            e_Service->SvcPoster().ServQueue_WorkerWillAcceptContext(this, aItem.Recipient,
                                                                     CtxRefOf(ctx));
            return;
        }
    }
    // Reached only by a code that none of the cases above returns from.
    LogError(u"QUEUE: Unknown command code " + IntToDecStrW(static_cast<int>(aItem.Code)));
}

void TQORSVCWorker::MemoryReport() {
    // Rebuilds the report from scratch and then tells the service that this worker's answer is
    // ready.
    WorkerMemRepArray.clear();
    const std::u16string name = WorkerName(WorkerServiceIndex());
    auto line = [&](std::u16string_view aLabel, int64_t aValue) {
        WorkerMemRepArray.push_back(name + std::u16string(aLabel) + IntToDecStrW(aValue));
    };
    line(u"f_WorkerQueue=", f_WorkQueue.FifoMemoryUsage());
    line(u"f_Waiter=", f_Waiter.GetMemoryUsage());
    line(u"len(f_ResourcesToDelete)=", static_cast<int64_t>(f_ResourcesToDelete.capacity()));
    line(u"WorkerFast=", static_cast<int64_t>(WorkerFast.Capacity()));
    line(u"f_WSBU=", static_cast<int64_t>(f_WSBU.Cap) * 2);
    // The +1 counts the line being added: with five lines already there, it reports 6, which is
    // the final size.
    line(u"len(WorkerMemRepArray)=", static_cast<int64_t>(WorkerMemRepArray.size()) + 1);
    e_Service->SvcPoster().ServQueue_MemoryReportAnswerReady(
        TQORSVCMemoryReportReadyEvent::fsmre_Worker, this);
}

// ---- steps ------------------------------------------------------------------------

void TQORSVCWorker::Dispatch(TWaiter2HandlerParams* aParams) {
    PWaiter2Resource res = aParams->w2hp_Resource;
    // Marked registrations are skipped, so nothing steps a context that is queued for removal or
    // hand-over.
    if (res == nullptr || res->wtr_BadMarker != 0) return;
    auto* ctx = static_cast<TQORSVCWrkCtx*>(res->wtr_Context);
    const int32_t tag = ctx->CtxWrkTagInt;
    // Only tags 0 and 1 match one of the two wait passes.
    if (tag != 0 && tag != 1) {
        // It could never be served and would be reported at every wait: it
        // goes, and the fault is logged once.
        ctx->DisconnectCauseW(TQORSVCDisconnectCause::fsdc_ServInternalError);
        MarkResource(res);
        RaiseNotImplemented(u"Unknown context priority tag");
    }
    if (aParams->w2hp_PassNumber == tag) RunStep(res, aParams->w2hp_EventFlags);
}

void TQORSVCWorker::RunStep(PWaiter2Resource aResource, uint8_t aEvents) {
    if (aResource->wtr_BadMarker != 0) return;
    auto* ctx = static_cast<TQORSVCWrkCtx*>(aResource->wtr_Context);
    // Loads this step's events, socket and current wait flags; the step may change sp_WaitFlags in
    // place.
    f_Par.sp_WaiterEvents = aEvents;
    f_Par.sp_Socket = ctx->CtxSocket();
    f_Par.sp_WaitFlags = aResource->wtr_LastWaiterFlags;
    const auto r = static_cast<TQORSVCWorkerExecResult>(ctx->vExecStep(f_Par) & 0x7F);
    switch (r) {
        case wer__OK:
            // A context that wants its reads fanned out is marked for hand-over, and its wait mode
            // is left as it was.
            if (ctx->vReadByFanout()) {
                MarkHandOver(aResource);
                return;
            }
            // The waiter is touched only when the step changed the flags.
            if (f_Par.sp_WaitFlags != aResource->wtr_LastWaiterFlags)
                f_Waiter.SetWaitMode(aResource, f_Par.sp_WaitFlags);
            return;
        case wer__Extra:
            // Makes Pass return, so the next pass's sweep gives the context another step without
            // waiting on its socket.
            f_ExtraLoop = true;
            return;
        case wer__EOF:
        case wer__Timeout:
        case wer__OutOfMemory:
        case wer__Error:
            ApplyRemovingResult(aResource, ctx, r);
            return;
    }
}

// EOF stores no cause, and a time-out lets the context choose its own.
void TQORSVCWorker::StoreCauseOf(TQORSVCWrkCtx* aContext, TQORSVCWorkerExecResult aResult) {
    if (aResult == wer__Timeout) aContext->vSetDisconnectCauseOnTimeout();
    if (aResult == wer__OutOfMemory)
        aContext->DisconnectCauseW(TQORSVCDisconnectCause::fsdc_ServOutOfMemory);
    if (aResult == wer__Error)
        aContext->DisconnectCauseW(TQORSVCDisconnectCause::fsdc_ServInternalError);
}

void TQORSVCWorker::ApplyRemovingResult(PWaiter2Resource aResource, TQORSVCWrkCtx* aContext,
                                        TQORSVCWorkerExecResult aResult) {
    StoreCauseOf(aContext, aResult);
    MarkResource(aResource);
}

// A registered context is marked, so RemoveMarked unregisters it before stopping it; an
// unregistered one is stopped right away.
void TQORSVCWorker::DropFailed(TQORSVCWrkCtx* aContext, PWaiter2Resource aResource) {
    aContext->DisconnectCauseW(TQORSVCDisconnectCause::fsdc_ServInternalError);
    if (aResource != nullptr) {
        MarkResource(aResource);
    } else {
        StopContext(aContext);
    }
}

// Marker 1 means removal and 2 means hand-over; a registration that is already marked keeps its
// first mark.
void TQORSVCWorker::MarkResource(PWaiter2Resource aResource) {
    if (aResource->wtr_BadMarker != 0) return;
    aResource->wtr_BadMarker = 1;
    f_ResourcesToDelete.push_back(aResource);
}

// Unregisters the context and clears every link that tied it to this worker and its waiter.
TQORSVCWrkCtx* TQORSVCWorker::GiveUp(PWaiter2Resource aResource) {
    auto* ctx = static_cast<TQORSVCWrkCtx*>(aResource->wtr_Context);
    f_Waiter.UnregisterResource(aResource);
    PublishCount();
    ctx->CtxWaiterResource = nullptr;
    ctx->CtxWaiter = nullptr;
    // In transit (to another worker, or lent to the heartbeat) no worker may
    // be flagged through it: this one may end before it is taken. Whoever
    // takes it steps it, and so finds any request set meanwhile.
    ctx->SetCtxWorker(nullptr);
    return ctx;
}

void TQORSVCWorker::MarkHandOver(PWaiter2Resource aResource) {
    if (aResource->wtr_BadMarker != 0) return;
    // Marked like a removal, so that nothing steps it before it goes.
    aResource->wtr_BadMarker = 2;
    f_ResourcesToHandOver.push_back(aResource);
}

void TQORSVCWorker::ForgetHandOvers() {
    // Clearing the marks makes them ordinary registrations again, so the stop loops that follow
    // stop them.
    for (PWaiter2Resource res : f_ResourcesToHandOver) res->wtr_BadMarker = 0;
    f_ResourcesToHandOver.clear();
}

// A returned context is not registered here, so a removing result stops it directly. Any other
// result registers it again and steps it at once.
void TQORSVCWorker::ReturnedContext(TQORSVCWrkCtx* aContext, TQORSVCWorkerExecResult aResult) {
    if (aContext == nullptr) return;
    if (IsRemovingResult(aResult)) {
        // Its last step on the heartbeat ended it: the socket is closed.
        StoreCauseOf(aContext, aResult);
        StopContext(aContext);
        return;
    }
    PWaiter2Resource res = nullptr;
    try {
        RegisterContext(aContext, res);
        // The tick is refreshed because the context may have been away for a long time.
        f_Par.sp_CheckTick = GetTick32();
        const auto p = static_cast<TQORSVCWorkerExecResult>(aContext->vExecParameters(f_Par) & 0x7F);
        if (p != wer__OK) {
            ApplyRemovingResult(res, aContext, p);
            return;
        }
        f_Waiter.SetWaitMode(res, f_Par.sp_WaitFlags);
        // Whatever came while nobody watched the socket, and whatever the
        // heartbeat asked meanwhile, is handled by a step now.
        aContext->SetIntrFlags(ifl_ContinueRead);
        RunStep(res, 0);
    } catch (...) {
        DropFailed(aContext, res);
        throw;
    }
}

void TQORSVCWorker::StopContext(TQORSVCWrkCtx* aContext) {
    // Removed contexts flag no worker: this one may end before the context is freed.
    aContext->SetCtxWorker(nullptr);
    aContext->CtxWaiterResource = nullptr;
    aContext->CtxWaiter = nullptr;
    // ExecStopped makes vExecStop run at most once per context; the links above are cleared on
    // every call.
    if (aContext->ExecStopped) return;
    aContext->ExecStopped = true;
    aContext->vExecStop(this);
}

void TQORSVCWorker::RemoveMarked() {
    // Each entry leaves the list before its context is stopped, so a raising
    // vExecStop leaves no entry that names a freed registration.
    while (!f_ResourcesToDelete.empty()) {
        PWaiter2Resource res = f_ResourcesToDelete.back();
        f_ResourcesToDelete.pop_back();
        auto* ctx = static_cast<TQORSVCWrkCtx*>(res->wtr_Context);
        f_Waiter.UnregisterResource(res);
        PublishCount();
        StopContext(ctx);
    }
    while (!f_ResourcesToHandOver.empty()) {
        PWaiter2Resource res = f_ResourcesToHandOver.back();
        f_ResourcesToHandOver.pop_back();
        auto* held = static_cast<TQORSVCWrkCtx*>(res->wtr_Context);
        // The return item is reserved before the context is given up, so the way back exists
        // before it leaves.
        TQORSVCWorkerItemQueue::ItemPtr back = ReserveReturn(held);
        if (!back) {
            // Without its way back it is not lent: this worker serves it for
            // the rest of this floor. A step at the next pass reads what is
            // left and sets its wait mode, which the marking step did not.
            res->wtr_BadMarker = 0;
            held->vFanoutReadDeclined();
            held->SetIntrFlags(ifl_ContinueRead);
            f_ExtraLoop = true;
            continue;
        }
        TQORSVCWrkCtx* ctx = GiveUp(res);
        try {
            e_Service->SvcPoster().ServQueue_WorkerGivesTalker(this, CtxRefOf(ctx),
                                                               std::move(back));
        } catch (...) {
            // Out of memory for the record: the session would be held by
            // nobody, so it ends here instead.
            ctx->DisconnectCauseW(TQORSVCDisconnectCause::fsdc_ServOutOfMemory);
            StopContext(ctx);
            throw;
        }
    }
}

bool TQORSVCWorker::TimeoutCheckDue() {
    // The grid moves by one step per due check instead of jumping to now. If now is last plus 2.5
    // grids, this call and the next both return true, and checks then return to one per grid.
    if (TickDiff32(f_LastCheckTimeout, f_Par.sp_CheckTick) < kTimeoutGridMs) return false;
    f_LastCheckTimeout += kTimeoutGridMs;
    return true;
}

// Sweeps tag 1 contexts before tag 0. A context with interrupt flags gets a step with no events;
// otherwise, when a check is due, it is tested for a time-out.
void TQORSVCWorker::Sweep() {
    f_Par.sp_CheckTick = GetTick32();
    const bool due = TimeoutCheckDue();
    for (int32_t pass = 1; pass >= 0; --pass) {
        for (int i = f_Waiter.Count() - 1; i >= 0; --i) {
            PWaiter2Resource res = f_Waiter.GetResource(i);
            if (res->wtr_BadMarker != 0) continue;
            auto* ctx = static_cast<TQORSVCWrkCtx*>(res->wtr_Context);
            if (ctx->CtxWrkTagInt != pass) continue;
            if (ctx->IntrFlags() != 0) {
                RunStep(res, 0);
            } else if (due && ctx->vExecTimeout(f_Par)) {
                ctx->vSetDisconnectCauseOnTimeout();
                MarkResource(res);
            }
        }
    }
}

// Tests every unmarked context for a time-out in one scan, whatever its tag, and runs no steps.
void TQORSVCWorker::TimeoutSweep() {
    f_Par.sp_CheckTick = GetTick32();
    if (!TimeoutCheckDue()) return;
    for (int i = f_Waiter.Count() - 1; i >= 0; --i) {
        PWaiter2Resource res = f_Waiter.GetResource(i);
        if (res->wtr_BadMarker != 0) continue;
        auto* ctx = static_cast<TQORSVCWrkCtx*>(res->wtr_Context);
        if (ctx->vExecTimeout(f_Par)) {
            ctx->vSetDisconnectCauseOnTimeout();
            MarkResource(res);
        }
    }
}

// ---- the end ------------------------------------------------------------------------

void TQORSVCWorker::DrainQueueOnStop() {
    // Regular items are taken before returns. Contexts are stopped with a server-stopped cause,
    // moves are rejected, and each failure is logged before draining goes on.
    for (;;) {
        TQORSVCWorkerItemQueue::ItemPtr item = f_WorkQueue.Pull();
        if (!item) item = f_WorkQueue.PullReturn();
        if (!item) return;
        try {
            switch (item->Code) {
                case TQORSVCWorkCode::AddNewContext:
                case TQORSVCWorkCode::AddOldContext:
                case TQORSVCWorkCode::ReturnContext:
                    if (item->Context) {
                        item->Context->DisconnectCauseW(TQORSVCDisconnectCause::fsdc_ServerStopped);
                        StopContext(item->Context);
                    }
                    break;
                case TQORSVCWorkCode::MoveContextTo:
                    e_Service->SvcPoster().ServQueue_WorkerRejectedContex(item->Recipient);
                    break;
                case TQORSVCWorkCode::MemoryReportRequest:
                    MemoryReport();  // the service waits for every worker's answer
                    break;
                case TQORSVCWorkCode::MemoryReportClear:
                    WorkerMemRepArray.clear();
                    break;
            }
        } catch (...) {
            try {
                LogError(u"Stop: " + DescribeCurrentException());
            } catch (...) {
            }
        }
    }
}

void TQORSVCWorker::StopAll() {
    // Clears hand-over marks first, so those contexts are stopped here instead of being lent out.
    ForgetHandOvers();
    try {
        RemoveMarked();
    } catch (...) {
        try {
            LogError(u"Stop: " + DescribeCurrentException());
        } catch (...) {
        }
        // The entries left are still registered, so the loop below unregisters and stops them.
        f_ResourcesToDelete.clear();
    }
    while (f_Waiter.Count() > 0) {
        PWaiter2Resource res = f_Waiter.GetResource(0);
        auto* ctx = static_cast<TQORSVCWrkCtx*>(res->wtr_Context);
        ctx->DisconnectCauseW(TQORSVCDisconnectCause::fsdc_ServerStopped);
        f_Waiter.UnregisterResource(res);
        PublishCount();
        try {
            StopContext(ctx);
        } catch (...) {
            try {
                LogError(u"Stop: " + DescribeCurrentException());
            } catch (...) {
            }
        }
    }
    DrainQueueOnStop();
    // Tells the destructor that the stop work is done.
    f_Stopped = true;
    try {
        e_Service->SvcPoster().ServQueue_WorkerTerminated(this);
    } catch (...) {
        // Out of memory for the record: nothing is left to report it with.
    }
}

}  // namespace gax
