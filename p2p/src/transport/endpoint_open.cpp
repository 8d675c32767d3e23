// An endpoint's open sessions: the stream engine's timers, the blocking calls of the API (read,
// write, check, close) and the end of sessions.
#include <algorithm>
#include <chrono>

#include "transport/endpoint.h"
#include "transport/endpoint_limits.h"
#include "transport/session_info.h"

namespace p2p::transport {

using namespace endpoint_limits;
using wire::MsgType;

// Creates the stream engine and makes the session usable by read and write. lastHeardUs starts at
// the opening time, so the loss time-out below counts from here and not from set-up.
void Endpoint::openLocked(Session& s, int64_t nowUs, int64_t initialRttUs) {
  s.open.conn = std::make_unique<Connection>(s.id, nowUs);
  s.open.conn->setReceiveBudget(&processReceiveBudget());
  if (s.role == Role::kViewer) s.open.conn->setInitialRtt(initialRttUs);
  s.phase = Phase::kOpen;
  s.open.openedUs = nowUs;
  s.lastHeardUs = nowUs;
}

// One timer pass, in a fixed order: a silenced session, a local close, a lost peer, the path
// check, authentication, then stream data. Each of the first three ends the pass when it applies.
void Endpoint::openTimersLocked(Session& s, int64_t nowUs, Outbox& out) {
  // Nothing is sent for a silenced session, not even kClose, but flushed must still be set or
  // close() would wait out its full time.
  if (s.silenced) {
    if (s.open.localClosed) {
      s.phase = Phase::kEnded;
      s.open.flushed = true;
      s.cv.notify_all();
    }
    return;
  }
  if (s.open.localClosed) {
    // Written data still goes out after a local close, until all of it is acknowledged or
    // closeDeadlineUs passes.
    if (nowUs < s.open.closeDeadlineUs && !s.open.conn->allAcked()) return produceLocked(s, nowUs, out);
    // The session ends right after this, so no later pass could repeat a lost kClose; the copies
    // go out together instead.
    for (int i = 0; i < kCloseRepeats; ++i) sendLocked(s, s.route.path, MsgType::kClose, out);
    s.phase = Phase::kEnded;
    s.open.flushed = true;
    s.cv.notify_all();
    return;
  }
  if (nowUs - s.lastHeardUs >= int64_t{P2P_SESSION_LOST_MS} * kMs)
    return endLocked(s, P2P_ERROR_SESSION_CLOSED_TIMEOUT);
  // A lost challenge or response is repeated now, not when the peer next speaks: a viewer that
  // only reads may stay silent until its keep-alive, and nothing flows to an unproven path.
  if (auto challenge = s.route.pathCheck.onTimer(nowUs)) sendChallengeLocked(s, *challenge, out);
  if (s.auth) {
    authTimersLocked(s, nowUs, out);
    // A failed or abandoned exchange ends the session inside authTimersLocked, and an ended
    // session must not produce data.
    if (s.phase != Phase::kOpen) return;
  }
  produceLocked(s, nowUs, out);
}

// Wakes readers only when it is worth it. For a need of 100 bytes, below a quarter of the window,
// 99 available wake nobody and 100 do; larger needs are woken at a quarter of the window. A need
// of 0 means nobody is waiting.
void Endpoint::notifyReadersLocked(Session& s) {
  for (int channel = 0; channel < kChannelCount; ++channel) {
    // A reader asking for more than the receive window holds is woken to drain it.
    const size_t enough = std::min<size_t>(s.open.readerNeeds[channel], kReceiveWindow / 4);
    if (enough != 0 && s.open.conn->available(channel) >= enough) {
      // One notify reaches the waiters of all channels, so the remaining channels need no look.
      s.cv.notify_all();
      return;
    }
  }
}

// The first end code stays: a time-out after a failed authentication does not replace its error.
// localClosed is left alone, so read() can still hand over what had arrived.
void Endpoint::endLocked(Session& s, int code) {
  if (s.open.endCode == 0) s.open.endCode = code;
  s.phase = Phase::kEnded;
  s.cv.notify_all();
}

// Collects bytes until the wanted count is reached, the session ends or the deadline passes. *size
// is the wanted count on entry and the delivered count on return, also with an error, so a caller
// may get part of its data together with an error code. A wanted count of 0 succeeds at once
// unless the session was closed here.
int Endpoint::read(Session& s, int channel, uint8_t* buf, int32_t* size, uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const int32_t wanted = *size;
  int32_t delivered = 0;
  bool needsWake = false;
  int result = P2P_ERROR_TIME_OUT;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (s.open.localClosed) {
        result = P2P_ERROR_SESSION_CLOSED_CALLED;
        break;
      }
      bool reopened = false;
      delivered += static_cast<int32_t>(
          s.open.conn->read(channel, buf + delivered, static_cast<size_t>(wanted - delivered), &reopened));
      needsWake = needsWake || reopened;
      // Tested before endCode, so a read that the remaining data can satisfy succeeds even after
      // the session has ended.
      if (delivered == wanted) {
        result = 0;
        break;
      }
      if (s.open.endCode != 0) {
        result = s.open.endCode;
        break;
      }
      // Tells notifyReadersLocked how much is still missing, and is set only for the length of the
      // wait. A wake for any other reason just goes round the loop again.
      s.open.readerNeeds[channel] = static_cast<size_t>(wanted - delivered);
      const auto status = s.cv.wait_until(lock, deadline);
      s.open.readerNeeds[channel] = 0;
      if (status == std::cv_status::timeout) {
        // Bytes below the wake threshold may have arrived without a notify, so the stream is read
        // once more before the time-out is reported.
        delivered += static_cast<int32_t>(
            s.open.conn->read(channel, buf + delivered, static_cast<size_t>(wanted - delivered), &reopened));
        needsWake = needsWake || reopened;
        result = delivered == wanted ? 0 : P2P_ERROR_TIME_OUT;
        break;
      }
    }
  }
  // A read that reports reopened gives the I/O thread something to do; waking it after the lock is
  // released lets it take mu_ at once.
  if (needsWake) wake();
  *size = delivered;
  return result;
}

// Queues the data and returns its size without waiting for it to be sent. The stream is touched
// only after the closed and ended checks, and a size of 0 still reports those states.
int Endpoint::write(Session& s, int channel, const uint8_t* data, int32_t size) {
  {
    std::lock_guard lock(mu_);
    if (s.open.localClosed) return P2P_ERROR_SESSION_CLOSED_CALLED;
    if (s.open.endCode != 0) return s.open.endCode;
    if (size == 0) return 0;
    s.open.conn->write(channel, data, static_cast<size_t>(size));
  }
  wake();
  return size;
}

int Endpoint::checkBuffer(Session& s, int channel, uint32_t* bytes) {
  std::lock_guard lock(mu_);
  if (s.open.localClosed) return P2P_ERROR_SESSION_CLOSED_CALLED;
  // An ended session reports its code here even if unread bytes remain; read() is the call that
  // still delivers them.
  if (s.open.endCode != 0) return s.open.endCode;
  *bytes = static_cast<uint32_t>(std::min<uint64_t>(s.open.conn->undelivered(channel), UINT32_MAX));
  return 0;
}

int Endpoint::check(Session& s, uint8_t* record) {
  std::lock_guard lock(mu_);
  if (s.open.localClosed) return P2P_ERROR_SESSION_CLOSED_CALLED;
  if (s.open.endCode != 0) return s.open.endCode;
  SessionInfo info;
  info.remote = s.route.path;
  info.local = boundAddressLocked();  // under mu_: the I/O thread may replace it
  info.selfPublic = s.named.selfPublic;
  info.did = s.did;
  info.openMs = static_cast<uint32_t>((nowUs() - s.open.openedUs) / kMs);
  info.srttUs = s.open.conn->smoothedRttUs();
  info.role = static_cast<uint32_t>(s.role);
  // Capped while still a double, because converting a value beyond the range of uint32_t is
  // undefined.
  info.rateBytesPerSecond =
      static_cast<uint32_t>(std::min(s.open.conn->rateEstimate(), static_cast<double>(UINT32_MAX)));
  // A negative value would wrap in the unsigned field (-1 would become 4294967295), so it is
  // raised to 0.
  info.minRttUs = static_cast<uint32_t>(std::max<int64_t>(s.open.conn->minRttUs(), 0));
  info.relayed = s.route.relayed || s.route.viaTurn;
  info.authenticated = s.auth && s.auth->authenticated();
  encodeSessionInfo(info, record);
  return 0;
}

bool Endpoint::stats(Session& s, internal::SessionStats* out) {
  std::lock_guard lock(mu_);
  // There is no stream engine until openLocked has run, so a session still being set up has no
  // figures.
  if (!s.open.conn) return false;
  const ConnectionStats& c = s.open.conn->stats();
  out->dataSent = c.dataSent;
  out->retransmits = c.retransmits;
  out->dataReceived = c.dataReceived;
  out->duplicates = c.duplicates;
  out->acksSent = c.acksSent;
  out->srttUs = s.open.conn->smoothedRttUs();
  out->pacingBytesPerSecond = s.open.conn->pacingRateBytesPerSecond();
  out->bytesInFlight = s.open.conn->bytesInFlight();
  out->queued = s.open.conn->queued();
  // A session now carried by TURN is reported as such even if a failure text exists. When neither
  // case applies, the turn fields of out are left as the caller set them.
  if (s.route.viaTurn) {
    out->turnUse = internal::TurnUse::kCarries;
  } else if (s.turn && !s.turn->failureText().empty()) {
    out->turnUse = internal::TurnUse::kFailed;
    out->turnError = static_cast<uint16_t>(s.turn->failureCode());
    out->turnFailure = s.turn->failureText();
  }
  return true;
}

void Endpoint::silence(Session& s) {
  std::lock_guard lock(mu_);
  s.silenced = true;
}

// Only the first close of a live open session waits for the flush; in other cases the session is
// just ended and forgotten.
void Endpoint::close(Session& s) {
  std::unique_lock lock(mu_);
  if (!s.open.localClosed && s.phase == Phase::kOpen && s.open.endCode == 0) {
    s.open.localClosed = true;
    s.open.closeDeadlineUs = nowUs() + kCloseFlushUs;
    s.cv.notify_all();
    lock.unlock();
    wake();
    lock.lock();
    // openTimersLocked sets flushed at the latest on its first pass after the 1000 ms deadline.
    // The extra 200 ms, 1200 in all, leave time for that pass to run.
    s.cv.wait_for(lock, std::chrono::microseconds(kCloseFlushUs + 200 * kMs),
                  [&] { return s.open.flushed || shutdown_; });
  }
  s.open.localClosed = true;
  s.phase = Phase::kEnded;
  s.cv.notify_all();
  forgetLocked(s, nowUs());
}

// Ends each session without waiting for a flush. The goodbyes are only collected in
// pendingCloses_, and shutdown() sends them. Setting localClosed makes blocked reads return as
// closed.
void Endpoint::endSessionsLocally() {
  std::lock_guard lock(mu_);
  for (auto& s : sessions_) {
    if (s->phase == Phase::kOpen && !s->open.localClosed && !s->silenced)
      sendLocked(*s, s->route.path, MsgType::kClose, pendingCloses_);
    if (s->connectResult == 1) s->connectResult = P2P_ERROR_NOT_INITIALIZED;
    s->open.localClosed = true;
    s->phase = Phase::kEnded;
    s->cv.notify_all();
  }
}

// The order matters: goodbyes are prepared first, then stopListening runs while shutdown_ is still
// false, because it withdraws the registration only in that state.
void Endpoint::shutdown() {
  endSessionsLocally();
  stopListening();
  Outbox out;
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    listening_ = false;
    out.swap(pendingCloses_);
    // Allocations go back after the goodbyes that travel through them.
    for (auto& s : sessions_) {
      if (s->turn) s->turn->release(nowUs(), out);
    }
    acceptQueue_.clear();
    listenerCv_.notify_all();
  }
  std::lock_guard lock(mu_);  // the I/O thread may replace the socket
  // The goodbyes and TURN releases are sent directly here, in the order they were queued, instead
  // of being left to a later timer pass.
  if (loop_) loop_->sendLocked(out);
}

}  // namespace p2p::transport
