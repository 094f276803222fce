/*
 * Runs one client's TCP session in two halves: the worker side reads and interprets the client's
 * bytes, and the heartbeat side queues output for it. On the worker, vExecStart arms a 3-byte read
 * and vExecStep runs ExecStep2, which first handles the interrupt flags the heartbeat sets
 * (terminate, flush-and-terminate, answer-OK) and otherwise flushes output and enters ReadLoop.
 * ReadLoop hands each finished read to OnOpener, OnConnectString or OnCommand by protocol state,
 * and stops reading while the in-flight or server-queue counts are high. On the heartbeat, the
 * send methods append to f_OutAsync under the hard cap, set ifl_Flush and wake the worker. The two
 * halves share the interrupt word, f_SocketClosed, f_OverLimit and the poster's reader-hold
 * counts.
 */
#include "server/gax_qor_svc_server_snps.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/gax_strutils.h"
#include "platform/plat_socket.h"
#include "server/gax_qor_svc_server_addr.h"
#include "server/gax_qor_svc_worker.h"
#include "sockets/gax_snps_sockets.h"
#include "sockets/gax_snps_waiter.h"

namespace gax {

namespace {

using Cause = TQORSVCDisconnectCause;
using PS = TQORProtocolStatus;

// Keeps each UTF-16 unit below 0x100 as that byte and turns any other unit into '?', so u"8080"
// becomes "8080", and each half of a surrogate pair becomes its own '?'.
std::string Narrow(std::u16string_view aText) {
    std::string s;
    s.reserve(aText.size());
    for (char16_t c : aText) s += static_cast<char>(c < 0x100 ? c : '?');
    return s;
}

}  // namespace

TQORSVCContextSNPS::TQORSVCContextSNPS(TQORSVCHost* aHost, TQORSVCClientService& aFacts,
                                       TSocket aSocket, std::string aPeerAddrBin,
                                       int32_t aPeerPort)
    : TQORSVCContext(aHost, aFacts, aSocket, std::move(aPeerAddrBin), aPeerPort) {
    CountPostsInFlight();
    // Runs after writes; once nothing is pending, the over-limit timer in vOutputBufferLimit
    // starts over the next time the output grows past the limit.
    f_OutAsync.OnWrite = [this](TAsyncWriter2SocketThreadSafe* aSender, int) {
        if (aSender->PendingBytes() == 0) f_OverLimit.store(false, std::memory_order_relaxed);
    };
    f_Collector.SetFastEof(true);
    // An over-long line comes back as a result (colr_ExceededStringLength), which ReadLoop turns
    // into fsdc_TooLongString.
    f_Collector.StringExceededLengthMode = ceslm_Result;
    // Collector diagnostics reach the session's info log with a "Collector: " prefix.
    f_Collector.OnInfo = [this](TCollectorBase*, std::u16string_view aInfo) {
        std::u16string t(u"Collector: ");
        t += aInfo;
        call_OnCtxInfo(t);
    };
    AttachSocket(aSocket);
    const TQORServiceConfig* cfg = pCfg();
    // A missing configuration or a negative setting gives 0; 30 seconds gives 30000 ticks, which
    // vExecStart later puts in the collector's timeout.
    const int32_t handshakeSec = cfg != nullptr ? cfg->ClientHandshakeTimeout : 0;
    f_HandshakeTimeoutTicks = static_cast<TGaxTick32>(std::max<int32_t>(handshakeSec, 0)) * 1000u;
    if (cfg != nullptr) {
        // Multiplied in 64 bits so a large limit times factor cannot overflow int32, then clamped:
        // below 0 becomes 0, then raised to kOutputHardCapFloor and lowered to
        // kAsyncWriterMaxBlock. For example, 1 MB x 4 = 4 MB becomes the 16 MB floor. Without a
        // configuration f_HardCap keeps its default.
        const int64_t cap = static_cast<int64_t>(cfg->cfg_ServOutputBufferLimit) *
                            static_cast<int64_t>(cfg->cfg_ServOutputBufferFactor);
        f_HardCap = std::min<size_t>(std::max<size_t>(static_cast<size_t>(std::max<int64_t>(cap, 0)),
                                                      kOutputHardCapFloor),
                                     kAsyncWriterMaxBlock);
    }
}

// Gives the handle to the session, the output buffer and the collector together. An invalid handle
// marks the session closed, so heartbeat senders drop their output.
void TQORSVCContextSNPS::AttachSocket(TSocket aSocket) noexcept {
    f_Socket = aSocket;
    f_OutAsync.SetSocket(aSocket);
    f_Collector.SetSocket(aSocket);
    f_SocketClosed.store(aSocket == INVALID_SOCKET_HANDLE, std::memory_order_relaxed);
    if (aSocket == INVALID_SOCKET_HANDLE) return;
    SocketSetNoDelay(aSocket, true);
    SocketSetNonBlocking(aSocket);
    SocketSetReuseAddr(aSocket, true);
    const int sndbuf = kSocketSendBuffer;
    // Sets the kernel send buffer to kSocketSendBuffer; the result is not checked.
    plat::SockSetOpt(aSocket, plat::kSolSocket, plat::kSoSndBuf, &sndbuf, sizeof(sndbuf));
}

void TQORSVCContextSNPS::tmAdmitted(bool aMarked) {
    // Must come before vExecStart, which copies f_HandshakeTimeoutTicks into the collector: a
    // marked session gets 1000 ticks to send its opener and connect string.
    if (aMarked) f_HandshakeTimeoutTicks = 1000;
    // Here, not at construction: a connection refused at admission was never
    // a client's connect.
    if (ClientLogLevel() > 4) call_OnCtxInfo(u" CONNECT");
}

TQORSVCContextSNPS::~TQORSVCContextSNPS() {
    // The base closes the socket; the buffers go with the object.
    f_OutAsync.OnWrite = nullptr;
}

// Same seconds-to-ticks conversion as the handshake timeout; 0 when unset or negative.
TGaxTick32 TQORSVCContextSNPS::ActivityTimeoutTicks() const {
    const TQORServiceConfig* cfg = pCfg();
    const int32_t sec = cfg != nullptr ? cfg->ClientActivityTimeout : 0;
    return static_cast<TGaxTick32>(std::max<int32_t>(sec, 0)) * 1000u;
}

bool TQORSVCContextSNPS::TimedOut(TGaxTick32 aTick) const {
    // A held reader is not idle: the server is, and its time-out waits,
    // also between the heartbeat's resume and the step that reads on.
    if (ReadHeld() || f_HeldSinceDeadline || !f_Collector.IsTimeout(aTick)) return false;
    // Bytes that came before the deadline and wait for the next batch are
    // read first: a line among them is activity; otherwise the read itself
    // finds the deadline passed.
    return f_Collector.CollectorMode() == colm_None || f_Socket == INVALID_SOCKET_HANDLE ||
           plat::SockBytesAvailable(f_Socket) <= 0;
}

// Decides whether the waiter may fold this session into batched reads. It requires a working QOR
// session with no pending end or answer, no floor held or leaving, no recent floor claim, no sound
// or own records in flight, and the collector idle between lines.
bool TQORSVCContextSNPS::Batchable(TGaxTick32 aTick) const {
    if (CtxProtocol != TServProtocol::PROTO_QOR || QORProtoStatus != PS::QOR_PS_WORK) return false;
    if ((IntrFlag() & (ifl_Terminate | ifl_FlushAndTerm | ifl_AnswerOK)) != 0 || f_PeerGone)
        return false;
    if ((CtxFlags() & (QOR_CF_SPEAKER | QOR_CF_LEAVING)) != 0) return false;
    // Unsigned tick difference, so it holds across wrap: a claim at 5000 checked at 5800 gives 800
    // < 1000, so the session is not batched yet.
    if (f_FloorClaim && aTick - f_FloorClaimTick < kFloorClaimMs) return false;
    if (SoundFlag != TSoundFrameType::SoundFrameNone || RecordsInFlight() > 0) return false;
    // Only between lines: a partly received line means the client is mid-send.
    return f_Collector.CollectorMode() == colm_BufString && f_Collector.DirtyLen() == 0;
}

TQORHandshakeServer TQORSVCContextSNPS::HandshakeServer() const {
    TQORHandshakeServer s;
    // The views point into strings the configuration keeps for the service's life.
    static thread_local std::string present, presentPort, backup, backupPort;
    if (const TQORServiceConfig* cfg = pCfg()) {
        present = QORServerAddressA(cfg->ServParams.ssp_PresentServerAddr);
        presentPort = Narrow(cfg->ServParams.PresentServerPort);
        backup = QORServerAddressA(cfg->ServParams.BackupServerAddr);
        backupPort = Narrow(cfg->ServParams.ssp_BackupServerPort);
    }
    s.PresentAddr = present;
    s.PresentPort = presentPort;
    s.BackupAddr = backup;
    s.BackupPort = backupPort;
    s.UptimeSec = Facts().ServerUptimeSec();
    return s;
}

// ---- worker side ----------------------------------------------------------------

void TQORSVCContextSNPS::vFlush() {
    // Nothing is written when nothing is pending; a partial write leaves the rest in the buffer.
    if (f_OutAsync.PendingBytes() > 0) f_OutAsync.Flush();
}

void TQORSVCContextSNPS::vCloseSocket() {
    // Marked first with release ordering, so a heartbeat sender that loads it with acquire stops
    // appending before the handle is released.
    f_SocketClosed.store(true, std::memory_order_release);
    DetachSocketHandle();
    f_Collector.SetSocket(-1);
    // The output buffer closes the socket and drops whatever was still pending.
    f_OutAsync.CloseSocket();
    f_OutAsync.Clear();
}

// Lends the speaker's reads to the heartbeat only in the working QOR state, with no end, answer or
// hold in progress and the socket open. A refusal (f_FanoutDeclined) lasts until the speaker bit
// is gone.
bool TQORSVCContextSNPS::vReadByFanout() {
    const uint32_t flags = CtxFlags();
    if ((flags & QOR_CF_SPEAKER) == 0) {
        f_FanoutDeclined = false;  // a new floor may be read there again
        return false;
    }
    if (f_FanoutDeclined || (flags & QOR_CF_LEAVING) != 0) return false;
    if (CtxProtocol != TServProtocol::PROTO_QOR || QORProtoStatus != PS::QOR_PS_WORK) return false;
    if ((IntrFlag() & (ifl_Terminate | ifl_FlushAndTerm | ifl_AnswerOK)) != 0) return false;
    if (ReadHeld() || f_PeerGone || f_Socket == INVALID_SOCKET_HANDLE) return false;
    // Output waiting for room needs the worker's wait, so the session is not lent then.
    return !f_OutAsync.NeedWaitForWrite();
}

// Only refines the default cause fsdc_DisconnectWithoutAuth; any cause already set stays. No
// protocol or a pending connect string counts as a handshake timeout, HOLLAND as a manager
// timeout, and anything else as a client timeout.
void TQORSVCContextSNPS::vSetDisconnectCauseOnTimeout() {
    if (DisconnectCauseR() != Cause::fsdc_DisconnectWithoutAuth) return;
    switch (CtxProtocol) {
        case TServProtocol::PROTO_UNKNOWN: DisconnectCauseW(Cause::fsdc_HandshakeTimeout); return;
        case TServProtocol::PROTO_ABORT: DisconnectCauseW(Cause::fsdc_ClientTimeout); return;
        case TServProtocol::PROTO_QOR: break;
    }
    switch (QORProtoStatus) {
        case PS::QOR_PS_WAIT_CONNECT_STR: DisconnectCauseW(Cause::fsdc_HandshakeTimeout); break;
        case PS::QOR_PS_HOLLAND: DisconnectCauseW(Cause::fsdc_ManagerTimeout); break;
        default: DisconnectCauseW(Cause::fsdc_ClientTimeout); break;
    }
}

void TQORSVCContextSNPS::vExecStart(TQORSVCStepParams& aPar) {
    // Here rather than in the constructor: the heartbeat builds every session
    // in turn, and the worker can pay for its buffers (the collector's comes
    // with its first read).
    f_Line.reserve(kMaxLineLen);
    f_Collector.Timeout = f_HandshakeTimeoutTicks;
    // The opener is exactly three bytes, read under the handshake timeout set just above; OnOpener
    // compares them with "CT:".
    f_Collector.StartBufBinaryFromTick(3, aPar.sp_CheckTick);
    aPar.sp_Socket = f_Socket;
    // The caller's waiter uses these to decide what to watch this socket for.
    aPar.sp_WaitFlags = WaitFlags(aPar.sp_CheckTick);
}

TQORSVCWorkerExecResult TQORSVCContextSNPS::vExecParameters(TQORSVCStepParams& aPar) {
    if (vExecTimeout(aPar)) return wer__Timeout;
    aPar.sp_Socket = f_Socket;
    aPar.sp_WaitFlags = WaitFlags(aPar.sp_CheckTick);
    return wer__OK;
}

// True tells the caller the session has ended: the cause is refined, the context aborted and the
// socket closed.
bool TQORSVCContextSNPS::vExecTimeout(TQORSVCStepParams& aPar) {
    if (!TimedOut(aPar.sp_CheckTick)) return false;
    vSetDisconnectCauseOnTimeout();
    AbortContext();
    vCloseSocket();
    return true;
}

void TQORSVCContextSNPS::vExecStop(TQORSVCWorker* aWorker) {
    // Releases a hold first so the poster's held-reader count is balanced before the session
    // leaves.
    ReleaseHold();
    vCloseSocket();
    CtxFlagsSet(QOR_CF_LEAVING);
    // The leaving bit and ifl_Terminate make heartbeat senders and the fan-out checks skip the
    // session from now on.
    SetIntrFlags(ifl_Terminate);
    TQORSVCHost* host = QORService();
    if (host == nullptr) return;
    auto rec = std::make_unique<TQORSVCNetQueueRecord>();
    const TQORSVCCtxRef ref = CtxRefOf(static_cast<const TQORSVCWrkCtx*>(this));
    // Tells the heartbeat, through the server queue, that this worker has let go of the session;
    // nothing is posted without a host.
    rec->nqr_Cmd = TQORServNetworkCommand::snc_ClientDisconnected;
    rec->nqr_Context = ref.Ctx;
    rec->nqr_GlobalKey = ref.Key;
    rec->nqr_SenderObj = aWorker;
    host->SvcPoster().ServQueuePush(std::move(rec));
}

TQORSVCWorkerExecResult TQORSVCContextSNPS::vExecStep(TQORSVCStepParams& aPar) {
    return ExecStep2(aPar);
}

// Common end for protocol errors: records the cause, aborts, closes, and reports wer__Error.
TQORSVCWorkerExecResult TQORSVCContextSNPS::Fail(TQORSVCDisconnectCause aCause) {
    DisconnectCauseW(aCause);
    AbortContext();
    vCloseSocket();
    return wer__Error;
}

bool TQORSVCContextSNPS::DoFlush(const TQORSVCStepParams& aPar) {
    if (f_OutAsync.PendingBytes() == 0) return true;
    // Blocked output is retried only when the waiter reported the socket writable; otherwise it
    // counts as success and waits for the next step.
    if (f_OutAsync.NeedWaitForWrite() && (aPar.sp_WaiterEvents & we_Write) == 0) return true;
    if (f_OutAsync.Flush()) return true;
    const int code = f_OutAsync.SocketErrorCode();
    // A reset from the peer is logged as a graceful disconnect; any other error records its system
    // text.
    if (code == plat::kSockErrConnReset) {
        DisconnectCauseW(Cause::fsdc_GracefullDisconnect);
    } else {
        DisconnectCauseW(Cause::fsdc_SocketError);
        SetInternalErrorText(u"Write error: " + SocketSysErrorText(code));
    }
    AbortContext();
    vCloseSocket();
    return false;
}

void TQORSVCContextSNPS::DrainAndShutdown() {
    if (f_Socket == INVALID_SOCKET_HANDLE) return;
    char sink[1024];
    // Bounded: a client that keeps sending cannot hold the worker here.
    for (int i = 0; i < 64; ++i) {
        size_t n = 0;
        if (SocketRecvNonBlocking(f_Socket, sink, sizeof(sink), n) != 0 || n == 0) break;
    }
    plat::SockShutdown(f_Socket, 1);
}

// Used by every path that waits: times the session out, or tells the waiter what to watch.
TQORSVCWorkerExecResult TQORSVCContextSNPS::WaitResult(TQORSVCStepParams& aPar) {
    if (TimedOut(aPar.sp_CheckTick)) {
        vSetDisconnectCauseOnTimeout();
        AbortContext();
        vCloseSocket();
        return wer__Error;
    }
    aPar.sp_Socket = f_Socket;
    aPar.sp_WaitFlags = WaitFlags(aPar.sp_CheckTick);
    return wer__OK;
}

// Flags are handled in priority order: terminate, then an aborted protocol, then
// flush-and-terminate, then normal reading, and last the queued positive answer.
TQORSVCWorkerExecResult TQORSVCContextSNPS::ExecStep2(TQORSVCStepParams& aPar) {
    const uint16_t f = IntrFlag();
    if (f & ifl_Terminate) {
        AbortContext();
        vCloseSocket();
        return wer__Error;
    }
    if (CtxProtocol == TServProtocol::PROTO_ABORT) {
        vCloseSocket();
        return wer__Error;
    }
    // The hold has ended since the deadline was last set, so the wait restarts from now.
    if (f_HeldSinceDeadline && !ReadHeld()) {
        f_HeldSinceDeadline = false;
        f_Collector.SetWaitStartTickToTick(aPar.sp_CheckTick);
    }
    if (f & ifl_FlushAndTerm) {
        ReleaseHold();  // input is read no more; the deadline counts again
        if (!DoFlush(aPar)) return wer__Error;
        // Everything is written: the session ends after draining input and shutting down its send
        // side, so the client reads the answer.
        if (f_OutAsync.PendingBytes() == 0) {
            SetIntrFlags(ifl_Terminate);
            DrainAndShutdown();
            AbortContext();
            vCloseSocket();
            return wer__Error;
        }
        // Input is no longer read: only the close and the deadline matter now.
        if (f_Collector.CollectorMode() != colm_None) {
            // Any partial input is discarded and the collector only counts the deadline while the
            // rest of the output drains.
            f_Collector.Clear();
            f_Collector.StartWaitFromTick(aPar.sp_CheckTick);
        }
        return WaitResult(aPar);
    }
    if ((f & ifl_AnswerOK) == 0) {
        ClearIntrBits(static_cast<uint32_t>(f) << 16);
        // Resets the per-step read count that ReadLoop compares with kReadBudget.
        f_Collector.CollectorReadCounter = 0;
        if (!DoFlush(aPar)) return wer__Error;
        const bool readable = (aPar.sp_WaiterEvents & we_Read) != 0;
        // A resumed reader may have missed readiness while it was not watching.
        if (readable || (f & ifl_ContinueRead) != 0) f_Collector.NoteReadable();
        // A held reader watches only for the close: what wakes it for reading
        // is the peer gone (or an error), and then what is left is read out.
        if (readable && ReadHeld() && plat::SockProbePeerGone(f_Socket) != 0) {
            f_PeerGone = true;
            ReleaseHold();
        }
        if (ReadHeld()) return WaitResult(aPar);
        // ifl_ContinueRead resumes a loop that ran out of budget even if no new readiness was
        // reported.
        if ((f & ifl_ContinueRead) != 0 || readable) return ReadLoop(aPar);
        return WaitResult(aPar);
    }
    // The positive answer is queued.
    if (QORProtoStatus != PS::QOR_PS_HOLLAND) {
        AbortContext();
        vCloseSocket();
        return wer__Error;
    }
    if (!DoFlush(aPar)) return wer__Error;
    // Work starts only once the whole answer has been written.
    if (f_OutAsync.PendingBytes() > 0) return WaitResult(aPar);
    ClearIntrBits(static_cast<uint32_t>(f) << 16);
    Last_ClientActivity = aPar.sp_CheckTick;
    QORProtoStatus = PS::QOR_PS_WORK;
    M2_QOR_NetQueueAttachNetwork();
    return StartNextLine(aPar);
}

// Arms a line read under the activity timeout. Bytes already buffered are read at once instead of
// waiting for readiness.
TQORSVCWorkerExecResult TQORSVCContextSNPS::StartNextLine(TQORSVCStepParams& aPar) {
    f_Collector.Timeout = ActivityTimeoutTicks();
    f_Collector.StartBufStringFromTick(kMaxLineLen, aPar.sp_CheckTick);
    if (f_Collector.DirtyLen() > 0) return ReadLoop(aPar);
    return WaitResult(aPar);
}

// Holds reading when in-flight records exceed kInFlightHigh or the server queue exceeds its high
// mark. After publishing the hold it checks again against the low marks, so a drop the heartbeat
// made in between is not missed.
bool TQORSVCContextSNPS::HoldReading() {
    if (f_PeerGone) return false;
    TQORSVCHost* host = QORService();
    if (host == nullptr) return false;
    TQORSVCPoster& poster = host->SvcPoster();
    if (RecordsInFlight() <= kInFlightHigh &&
        poster.ServQueue().Count() <= TQORSVCPoster::kServQueueHigh)
        return false;
    SetReadHeld();
    // Ordered with the heartbeat's read after each batch: either it sees this
    // reader held, or this sees the counts it lowered and resumes itself.
    poster.NoteReaderHeld();
    if (RecordsInFlight() <= kInFlightLow &&
        poster.ServQueue().Count() <= TQORSVCPoster::kServQueueLow && TakeReadHeld()) {
        // Resumed here only when TakeReadHeld succeeds, so this hold is counted as resumed once.
        poster.NoteReaderResumed();
        return false;
    }
    // The time held is the server's; ExecStep2 restarts the deadline once the hold ends.
    f_HeldSinceDeadline = true;
    return true;
}

void TQORSVCContextSNPS::ReleaseHold() {
    f_HeldSinceDeadline = false;
    if (!TakeReadHeld()) return;
    if (TQORSVCHost* host = QORService()) host->SvcPoster().NoteReaderResumed();
}

// Reads and handles complete units until one says to stop. Bursts are bounded: once
// CollectorReadCounter passes kReadBudget the loop returns wer__Extra with ifl_ContinueRead set,
// and the next step re-enters here.
TQORSVCWorkerExecResult TQORSVCContextSNPS::ReadLoop(TQORSVCStepParams& aPar) {
    for (;;) {
        if (ReadHeld() || HoldReading()) return WaitResult(aPar);
        if (f_Collector.CollectorReadCounter > static_cast<uintptr_t>(kReadBudget)) {
            f_Collector.CollectorReadCounter = 0;
            SetIntrFlags(ifl_ContinueRead);
            aPar.sp_Socket = f_Socket;
            aPar.sp_WaitFlags = WaitFlags(aPar.sp_CheckTick);
            return wer__Extra;
        }
        switch (f_Collector.CheckCollectorWithTick(aPar.sp_CheckTick)) {
            case colr_NotReady: return WaitResult(aPar);
            case colr_EOF:
                AbortContext();
                // The peer closed; the session ends without setting a cause here.
                vCloseSocket();
                return wer__EOF;
            case colr_Error: {
                const int code = f_Collector.ErrorCode();
                DisconnectCauseW(Cause::fsdc_SocketError);
                SetInternalErrorText(FormatSocketSysError(code));
                vCloseSocket();
                AbortContext();
                return wer__Error;
            }
            case colr_Timeout:
                vCloseSocket();
                vSetDisconnectCauseOnTimeout();
                AbortContext();
                return wer__Error;
            case colr_ExceededStringLength: return Fail(Cause::fsdc_TooLongString);
            case colr_Ready: break;
        }
        Last_ClientActivity = aPar.sp_CheckTick;
        TQORSVCWorkerExecResult r = wer__OK;
        bool again = false;
        if (CtxProtocol == TServProtocol::PROTO_UNKNOWN) {
            r = OnOpener(aPar);
            // After a valid opener, loop again so a connect string already buffered is handled in
            // the same step.
            again = CtxProtocol == TServProtocol::PROTO_QOR;
        } else if (QORProtoStatus == PS::QOR_PS_WAIT_CONNECT_STR) {
            // After a connect string the session only waits for the answer, so the loop ends.
            return OnConnectString(aPar);
        } else if (QORProtoStatus == PS::QOR_PS_WORK) {
            r = OnCommand(aPar);
            // A command that aborted the protocol or did not return wer__OK ends the loop.
            again = r == wer__OK && CtxProtocol != TServProtocol::PROTO_ABORT;
        } else {
            // In HOLLAND no input is expected; the collector is not read.
            return WaitResult(aPar);
        }
        if (!again) return r;
    }
}

TQORSVCWorkerExecResult TQORSVCContextSNPS::OnOpener(TQORSVCStepParams& aPar) {
    const std::string_view opener = f_Collector.BufData();
    // Only the exact three bytes "CT:" open a QOR session; anything else is refused.
    if (opener == "CT:") {
        // The next read is the connect string line, up to kMaxLineLen bytes.
        f_Collector.NextBufString(kMaxLineLen);
        CtxProtocol = TServProtocol::PROTO_QOR;
        QORProtoStatus = PS::QOR_PS_WAIT_CONNECT_STR;
        return wer__OK;
    }
    // Keep what opened the connection, and a little of what followed, for the log.
    std::string shown(opener);
    f_Collector.Timeout = 0;
    // For the log only: up to 100 more bytes are read if they form a line, otherwise up to 300
    // partial bytes already buffered are kept.
    if (f_Collector.StartBufStringAndCheck(100, aPar.sp_CheckTick) == colr_Ready) {
        shown.append(f_Collector.BufData().substr(0, 300));
    } else {
        const int n = std::min(f_Collector.DirtyLen(), 300);
        if (n > 0) shown.append(f_Collector.Buffer() + f_Collector.DirtyStart(), n);
    }
    SetHandshakeString(std::move(shown));
    return Fail(Cause::fsdc_InvalidConnectString);
}

TQORSVCWorkerExecResult TQORSVCContextSNPS::OnConnectString(TQORSVCStepParams& aPar) {
    f_Line.assign(f_Collector.BufData());
    // The handshake string is logged with its "CT:" prefix restored.
    SetHandshakeString("CT:" + f_Line);
    TCP_QOR_ParseClientConnectStr(f_Line.data(), static_cast<int32_t>(f_Line.size()));
    const TClientErrorType err = ConnectError();
    // A parse that reports no result at all (cet_NONE) counts as an invalid connect string.
    if (err == TClientErrorType::cet_NONE) return Fail(Cause::fsdc_InvalidConnectString);
    // Whatever the answer, the client now waits for it: input is no longer
    // read, and the activity time-out bounds the wait.
    f_Collector.Clear();
    f_Collector.Timeout = ActivityTimeoutTicks();
    f_Collector.StartWaitFromTick(aPar.sp_CheckTick);
    QORProtoStatus = PS::QOR_PS_HOLLAND;
    if (err == TClientErrorType::cet_OK) {
        // Snapshots the flags the parser set, before the heartbeat's handshake changes them.
        CtxInitialFlags = CtxFlags();
        CtxInitial2Flags = Ctx2Flags();
        if (TQORSVCHost* host = QORService()) {
            auto rec = std::make_unique<TQORSVCNetQueueRecord>();
            const TQORSVCCtxRef ref = CtxRefOf(static_cast<const TQORSVCWrkCtx*>(this));
            // Accepted strings go to the heartbeat for the handshake; its positive answer comes
            // back as ifl_AnswerOK, which ExecStep2 accepts only in HOLLAND.
            rec->nqr_Cmd = TQORServNetworkCommand::snc_HandshakeClient;
            rec->nqr_Context = ref.Ctx;
            rec->nqr_GlobalKey = ref.Key;
            host->SvcPoster().ServQueuePush(std::move(rec));
        }
    } else {
        PrepareClientErrorAnswer();
    }
    return WaitResult(aPar);
}

void TQORSVCContextSNPS::PrepareClientErrorAnswer() {
    const TClientErrorType err = ConnectError();
    const TQORServiceConfig* cfg = pCfg();
    const TQORRefusal r = RefusalOf(err, cfg != nullptr && cfg->DisableDUPL);
    // Must only be called for a refused string: cet_OK throws std::logic_error.
    if (err == TClientErrorType::cet_OK) throw std::logic_error("TCP_client_error: there is no any error");
    // An error code RefusalOf does not know is reported as a server error, and the refusal it
    // returned is still sent.
    if (!r.Known) {
        if (TQORSVCHost* host = QORService()) {
            host->evnt_Srv_Error(u"Software problem: ClientError got unknown code " +
                                 ByteStrToUnicode(std::to_string(static_cast<int>(err))) +
                                 u": answer with BLOCK");
        }
    }
    DisconnectCauseW(r.Cause);
    QueueHandshakeErrorAnswer(r.Word);
}

// Builds the negative answer with an empty network and the false flag, then posts it as
// snc_HandshakeError with the text in nqr_DataS1. Nothing is sent without a host.
void TQORSVCContextSNPS::QueueHandshakeErrorAnswer(std::string_view aAccessWord) {
    TQORSVCHost* host = QORService();
    if (host == nullptr) return;
    const TQORServiceConfig* cfg = pCfg();
    // No network was chosen for a connect string refused here: the service's
    // own setting decides whether the answer carries server information.
    const bool serverInfo = cfg != nullptr && cfg->cfg_ServServerInfo;
    FastStringA f(256);
    PrepareHandshakeAnswer(f, ConnectHandshakeClientOf(*this), TQORHandshakeNetwork{}, HandshakeServer(),
                           false, aAccessWord, serverInfo);
    auto rec = std::make_unique<TQORSVCNetQueueRecord>();
    const TQORSVCCtxRef ref = CtxRefOf(static_cast<const TQORSVCWrkCtx*>(this));
    rec->nqr_Cmd = TQORServNetworkCommand::snc_HandshakeError;
    rec->nqr_Context = ref.Ctx;
    rec->nqr_GlobalKey = ref.Key;
    rec->nqr_DataS1 = f.Str();
    host->SvcPoster().ServQueuePush(std::move(rec));
}

TQORSVCWorkerExecResult TQORSVCContextSNPS::OnCommand(TQORSVCStepParams& aPar) {
    // A set SoundFlag means this ready result is the sound block requested by an earlier command,
    // not a text line.
    if (SoundFlag != TSoundFrameType::SoundFrameNone) {
        const bool isLong = SoundFlag == TSoundFrameType::SoundFrameLong;
        SoundFlag = TSoundFrameType::SoundFrameNone;
        // Sounds from a client that ignores sounds, is a newbie or is leaving are dropped, but
        // still count as a floor claim.
        const bool ignored = (Ctx2Flags() & QOR_C2F_IGNORE_SOUNDS) != 0 ||
                             (CtxFlags() & (QOR_CF_NEWBIE | QOR_CF_LEAVING)) != 0;
        if (!ignored) M2_QOR_Process_Sound(isLong, std::move(f_SoundFrame));
        // A sound keeps the session out of batching for kFloorClaimMs, as a Tx request does.
        f_FloorClaim = true;
        f_FloorClaimTick = aPar.sp_CheckTick;
        f_SoundFrame.clear();
        f_Collector.Timeout = ActivityTimeoutTicks();
        f_Collector.StartBufStringFromTick(kMaxLineLen, aPar.sp_CheckTick);
        return wer__OK;
    }
    f_Line.assign(f_Collector.BufData());
    TQORClientCmdView v;
    v.CtxFlags = CtxFlags();
    v.Ctx2Flags = Ctx2Flags();
    // The membership is the heartbeat's (a move rewrites it): only the word it
    // publishes is read here.
    v.GrantedFlags = PublishedGrantedFlags();
    v.Privilege = PublishedPrivilege();
    v.Utf8 = CliUTF8();
    v.ClientId = CliHashA();
    v.Service = &Facts();
    v.Self = CtxRefOf(static_cast<const TQORSVCWrkCtx*>(this));
    // The parser decides the action; the session only carries it out.
    TQORClientCmdOutcome o =
        ParseClientCommand(v, f_Line.data(), static_cast<int32_t>(f_Line.size()));
    switch (o.Action) {
        case TQORClientCmdAction::Fail:
            if (o.Cause != Cause::fsdc_DisconnectWithoutAuth) DisconnectCauseW(o.Cause);
            SetConnectionCmdErr(std::move(o.CmdErr));
            return Fail(Cause::fsdc_WrongCommand);
        case TQORClientCmdAction::Post:
            if (TQORSVCHost* host = QORService()) {
                if (o.Rec) NotePosted(*o.Rec);
                host->SvcPoster().ServQueuePush(std::move(o.Rec));
            }
            break;
        case TQORClientCmdAction::RxRequest:
            // Releasing the floor ends any claim, so the session may be batched again.
            f_FloorClaim = false;
            M2_QOR_Process_Rx_Request();
            break;
        case TQORClientCmdAction::TxRequest:
            f_FloorClaim = true;
            f_FloorClaimTick = aPar.sp_CheckTick;
            M2_QOR_Process_Tx_Request();
            break;
        case TQORClientCmdAction::SoundLong:
        case TQORClientCmdAction::SoundShort: {
            const bool isLong = o.Action == TQORClientCmdAction::SoundLong;
            const int n = isLong ? kQORSoundLongBytes : kQORSoundShortBytes;
            SoundFlag = isLong ? TSoundFrameType::SoundFrameLong : TSoundFrameType::SoundFrameShort;
            // The block is zero-filled with kQORSoundHeaderRoom bytes in front; the binary read
            // fills only the part after them, so the header can be written in place later.
            f_SoundFrame.assign(static_cast<size_t>(n + kQORSoundHeaderRoom), '\0');
            f_Collector.NextBinary(f_SoundFrame.data() + kQORSoundHeaderRoom, n);
            // No new line read is armed: the next ready result is the sound block.
            return wer__OK;
        }
        case TQORClientCmdAction::None: break;
    }
    // Every handled line re-arms the next line read with a fresh activity deadline.
    f_Collector.Timeout = ActivityTimeoutTicks();
    f_Collector.StartBufStringFromTick(kMaxLineLen, aPar.sp_CheckTick);
    return wer__OK;
}

// ---- heartbeat side -----------------------------------------------------------

bool TQORSVCContextSNPS::Append(const void* aBuffer, int32_t aLen) {
    // A zero or negative length is treated as nothing to send and succeeds.
    if (aLen <= 0) return true;
    if (f_OutAsync.PendingBytes() + static_cast<size_t>(aLen) > f_HardCap ||
        !f_OutAsync.PutData(aBuffer, aLen)) {
        // A client that lets this much pile up is not reading (a reader
        // that reads is dropped only by the over-limit rule, after the
        // activity time-out): drop it rather than let it hold the server's memory.
        ClientTerminateSignal(Cause::fsdc_BandWidthLimit);
        return false;
    }
    return true;
}

bool TQORSVCContextSNPS::AppendShared(const TSharedFrame& aFrame) {
    // Same hard-cap rule as Append, applied to a shared frame.
    if (f_OutAsync.PendingBytes() + aFrame.Len() > f_HardCap || !f_OutAsync.PutShared(aFrame)) {
        ClientTerminateSignal(Cause::fsdc_BandWidthLimit);
        return false;
    }
    return true;
}

void TQORSVCContextSNPS::vSendShared(const TSharedFrame& aFrame, bool aWakeWorker) {
    // Closed or terminating sessions drop output silently; an empty frame is ignored.
    if (f_SocketClosed.load(std::memory_order_acquire) || (IntrFlag() & ifl_Terminate)) return;
    if (aFrame.Empty() || !AppendShared(aFrame)) return;
    SetIntrFlags(ifl_Flush);
    if (aWakeWorker) WakeUpWorker();
}

// Only checks; the frame is put by the caller's write-through. Past the cap the client is
// terminated with fsdc_BandWidthLimit.
bool TQORSVCContextSNPS::SendThroughAllowed(const TSharedFrame& aFrame) {
    if (f_SocketClosed.load(std::memory_order_acquire) || (IntrFlag() & ifl_Terminate))
        return false;
    if (aFrame.Empty()) return false;
    if (f_OutAsync.PendingBytes() + aFrame.Len() > f_HardCap) {
        ClientTerminateSignal(Cause::fsdc_BandWidthLimit);
        return false;
    }
    return true;
}

void TQORSVCContextSNPS::vSendSharedThrough(const TSharedFrame& aFrame) {
    if (SendThroughAllowed(aFrame)) vSendThroughDone(f_OutAsync.PutSharedWriteThrough(aFrame));
}

void TQORSVCContextSNPS::vSendSharedThrough(const TSharedFrame& aFrame,
                                            TWriteThroughBatch& aBatch) {
    if (!SendThroughAllowed(aFrame)) return;
    // Any result other than Sending is handled now; Sending needs nothing here.
    const auto r = aBatch.Put(f_OutAsync, aFrame, static_cast<TQORSVCContext*>(this));
    if (r != TAsyncWriter2SocketThreadSafe::WriteThrough::Sending) vSendThroughDone(r);
}

void TQORSVCContextSNPS::vSendThroughDone(TAsyncWriter2SocketThreadSafe::WriteThrough aResult) {
    // Sent, Behind and Sending need no worker. Refused drops the client, and Queued leaves a
    // remainder for the worker to flush.
    switch (aResult) {
        case TAsyncWriter2SocketThreadSafe::WriteThrough::Sent:
        case TAsyncWriter2SocketThreadSafe::WriteThrough::Behind:
        case TAsyncWriter2SocketThreadSafe::WriteThrough::Sending:
            return;
        case TAsyncWriter2SocketThreadSafe::WriteThrough::Refused:
            ClientTerminateSignal(Cause::fsdc_BandWidthLimit);
            return;
        case TAsyncWriter2SocketThreadSafe::WriteThrough::Queued:
            // The rest, a full socket or a send error, is the worker's.
            SetIntrFlags(ifl_Flush);
            WakeUpWorker();
            return;
    }
}

void TQORSVCContextSNPS::vSendBytes(const void* aBuffer, int32_t aLen) {
    if (f_SocketClosed.load(std::memory_order_acquire) || (IntrFlag() & ifl_Terminate)) return;
    if (!Append(aBuffer, aLen)) return;
    SetIntrFlags(ifl_Flush);
    WakeUpWorker();
}

// Only ifl_Flush is set; the queued bytes go out at the worker's next step.
void TQORSVCContextSNPS::vSendBytesDontWakeWorker(const void* aBuffer, int32_t aLen) {
    if (f_SocketClosed.load(std::memory_order_acquire) || (IntrFlag() & ifl_Terminate)) return;
    if (!Append(aBuffer, aLen)) return;
    SetIntrFlags(ifl_Flush);
}

void TQORSVCContextSNPS::vSendBytesAnswerOK(const void* aBuffer, int32_t aLen) {
    // Unlike the other senders, a set ifl_Terminate does not stop this one; only a closed socket
    // does.
    if (f_SocketClosed.load(std::memory_order_acquire)) return;
    if (!Append(aBuffer, aLen)) return;
    SetIntrFlags(ifl_AnswerOK);
    WakeUpWorker();
}

void TQORSVCContextSNPS::vSendBytesFlushAndTerm(const void* aBuffer, int32_t aLen) {
    if (f_SocketClosed.load(std::memory_order_acquire)) return;
    if (!Append(aBuffer, aLen)) return;
    SetIntrFlags(ifl_FlushAndTerm);
    // The leaving bit keeps the session out of batching and fan-out reads while the final output
    // drains.
    CtxFlagsSet(QOR_CF_LEAVING);
    WakeUpWorker();
}

// Reports a reader that lags by timing how long pending output stays above aLimit (a negative
// limit counts as 0). With a 64 KB limit, 100 KB pending at tick 10000 starts the timer and
// returns false; with a 30 s activity timeout it returns true from tick 40000 if still above. An
// emptied buffer or a drop below the limit restarts the timer.
bool TQORSVCContextSNPS::vOutputBufferLimit(int32_t aLimit, TGaxTick32 aTick) {
    if (f_OutAsync.PendingBytes() <= static_cast<size_t>(std::max<int32_t>(aLimit, 0))) {
        f_OverLimit.store(false, std::memory_order_relaxed);
        return false;
    }
    if (!f_OverLimit.load(std::memory_order_relaxed)) {
        f_OverLimit.store(true, std::memory_order_relaxed);
        f_LastOverlimitTick = aTick;
        return false;
    }
    // With an activity timeout of 0 this is true on the second over-limit call.
    return aTick - f_LastOverlimitTick >= ActivityTimeoutTicks();
}

}  // namespace gax
