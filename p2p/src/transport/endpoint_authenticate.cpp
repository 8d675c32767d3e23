// An open session's key exchange on the security code and its re-key (the flow is in
// session_auth.h): the blocking call, the exchange messages, their repeats, and the device's limit
// on attempts for its DID.
#include <algorithm>
#include <chrono>

#include "transport/endpoint.h"
#include "transport/endpoint_limits.h"

namespace p2p::transport {

using namespace endpoint_limits;
using namespace auth_limits;
using wire::MsgType;
using Stage = SessionAuth::Stage;

namespace {

// Builds the plain datagram only: session header first, then the body as it stands. Sealing comes
// later, in sendAuthLocked or, for a repeated tag, with the old cipher.
wire::Bytes authPacket(MsgType type, uint64_t id, std::span<const uint8_t> body) {
  wire::Bytes out;
  wire::ByteWriter w(out);
  wire::writeSessionHeader(w, type, id);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The messages are run together without length marks. The receiver can split them because share
// and tag have fixed sizes (kShareMessageBytes, then kConfirmMessageBytes).
wire::Bytes joined(const std::vector<pake::Bytes>& messages) {
  wire::Bytes out;
  for (const auto& m : messages) out.insert(out.end(), m.begin(), m.end());
  return out;
}

}  // namespace

// Ends the viewer's kConfirming stage, the one in which it repeats its tag under the old key. A
// device goes straight to kDone, so for it this does nothing and its old cipher stays until
// oldCipherUntilUs.
void SessionAuth::heardUnderNewKey() {
  if (stage != Stage::kConfirming) return;
  stage = Stage::kDone;
  repeat.clear();
  oldCipher.reset();
}

// Returns the earliest of the fallback, the next repeat and the old key's expiry, so that
// authTimersLocked can run when one of them falls due.
int64_t SessionAuth::nextWakeUs(int64_t fallbackUs) const {
  int64_t wake = fallbackUs;
  if (!repeat.empty()) wake = std::min(wake, nextRepeatUs);
  if (oldCipher) wake = std::min(wake, oldCipherUntilUs);
  return wake;
}

int Endpoint::authenticate(Session& s, const std::string& code, uint32_t timeoutMs) {
  // Taken before the lock, so time spent waiting for mu_ counts against timeoutMs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock lock(mu_);
  if (s.open.localClosed) return P2P_ERROR_SESSION_CLOSED_CALLED;
  if (s.open.endCode != 0) return s.open.endCode;
  if (s.phase != Phase::kOpen) return P2P_ERROR_INVALID_SESSION_HANDLE;
  if (!s.auth) s.auth = std::make_unique<SessionAuth>();
  SessionAuth& a = *s.auth;
  // Only the first call hands over a code. A later call on the same session ignores its own code
  // and waits for the exchange already under way, or returns its result at once.
  if (a.stage == Stage::kIdle) {
    a.stage = Stage::kRequested;
    a.code = code;
    // The exchange itself is started by authTimersLocked, which finds kRequested. The lock is
    // released around wake() so that the woken thread can take mu_.
    lock.unlock();
    wake();
    lock.lock();
  }
  const auto settled = [&] {
    return a.result != SessionAuth::kPending || s.open.endCode != 0 || s.open.localClosed;
  };
  s.cv.wait_until(lock, deadline, settled);
  // The exchange's own result comes first: a success reached just before the session ended is
  // still reported as 0.
  if (a.result != SessionAuth::kPending) return a.result;
  if (s.open.localClosed) return P2P_ERROR_SESSION_CLOSED_CALLED;
  if (s.open.endCode != 0) return s.open.endCode;
  // Nobody answered in time: the session must not go on unauthenticated once this side asked.
  a.giveUp = true;
  // giveUp is only a mark. authTimersLocked acts on it later by sending the abort and ending the
  // session, so this call returns without waiting for that.
  lock.unlock();
  wake();
  return P2P_ERROR_TIME_OUT;
}

// The offset is added only to the time given to the attempt limiter. Repeats and the old key's
// lifetime keep running on the unshifted clock.
void Endpoint::advanceAttemptClock(int64_t us) {
  std::lock_guard lock(mu_);
  attemptClockOffsetUs_ += us;
}

void Endpoint::sendAuthLocked(Session& s, const wire::Bytes& plain, Outbox& out) {
  if (!s.silenced) sendLocked(s, s.route.path, plain, out);
}

// The single way this side fails an exchange: tell the peer, drop the exchange and its repeats,
// wipe the code, then end the session with the same code that authenticate() returns. s.auth must
// already exist.
void Endpoint::failAuthLocked(Session& s, AbortReason reason, int code, uint32_t retryMs, Outbox& out) {
  SessionAuth& a = *s.auth;
  wire::Bytes body;
  wire::ByteWriter w(body);
  w.u8(static_cast<uint8_t>(reason));
  w.u32(retryMs);
  // Twice: a lost abort would leave the peer waiting for its time-out.
  const wire::Bytes plain = authPacket(MsgType::kPakeAbort, s.id, body);
  sendAuthLocked(s, plain, out);
  sendAuthLocked(s, plain, out);
  a.stage = Stage::kFailed;
  a.result = code;
  a.exchange.reset();
  a.repeat.clear();
  // Wiped before clear(), which only sets the length to zero and leaves the characters in the
  // buffer.
  wire::wipe({reinterpret_cast<uint8_t*>(a.code.data()), a.code.size()});
  a.code.clear();
  endLocked(s, code);
}

// Turns a requested authentication into a running exchange. The viewer speaks first and repeats
// its share; the device checks its attempt limit, then waits for a share or takes the one kept in
// earlyShare.
void Endpoint::startAuthLocked(Session& s, int64_t nowUs, Outbox& out) {
  SessionAuth& a = *s.auth;
  pake::PakeInputs inputs;
  inputs.code = a.code;
  inputs.did = s.did;
  inputs.sessionId = s.id;
  // The exchange is bound to the key the session runs under now, so this has to be read before
  // rekeyLocked replaces s.cipher.
  std::copy(s.cipher->key().begin(), s.cipher->key().end(), inputs.serverKey.begin());
  wire::wipe({reinterpret_cast<uint8_t*>(a.code.data()), a.code.size()});
  a.code.clear();
  if (s.role == Role::kDevice) {
    // Each attempt lets its sender test one code; a locked DID answers without computing anything.
    const auto decision = attempts_.admit(nowUs + attemptClockOffsetUs_);
    if (!decision.allowed) {
      // The offset is taken off again because nextAllowedUs is on the limiter's shifted clock. The
      // division rounds down and the 1 added below makes up for it: 2500 us left gives 2, sent as
      // 3 ms, so the peer is never told too short a wait.
      const int64_t waitMs = (decision.nextAllowedUs - nowUs - attemptClockOffsetUs_) / kMs;
      wire::wipe({reinterpret_cast<uint8_t*>(inputs.code.data()), inputs.code.size()});
      wire::wipe(inputs.serverKey);
      return failAuthLocked(s, AbortReason::kLocked, P2P_ERROR_AUTH_LOCKED,
                            static_cast<uint32_t>(std::clamp<int64_t>(waitMs + 1, 1, UINT32_MAX)), out);
    }
  }
  const auto role = s.role == Role::kViewer ? pake::Role::Viewer : pake::Role::Device;
  a.exchange = std::make_unique<pake::PakeExchange>(role, inputs);
  // inputs holds its own copies of the code and the key, so they are wiped here as well as on the
  // locked path above.
  wire::wipe({reinterpret_cast<uint8_t*>(inputs.code.data()), inputs.code.size()});
  wire::wipe(inputs.serverKey);
  a.stage = Stage::kAwaitShare;
  if (a.exchange->outcome() != pake::PakeOutcome::Pending)
    return failAuthLocked(s, AbortReason::kMalformed, P2P_ERROR_AUTHENTICATION, 0, out);
  if (s.role == Role::kViewer) {
    a.repeat = authPacket(MsgType::kPakeShare, s.id, joined(a.exchange->start()));
    a.nextRepeatUs = nowUs + kRepeatUs;
    return sendAuthLocked(s, a.repeat, out);
  }
  // The stage is already kAwaitShare at this point; onPeerShareLocked would drop the kept share in
  // any earlier stage.
  if (!a.earlyShare.empty()) {
    const wire::Bytes share = std::move(a.earlyShare);
    a.earlyShare.clear();
    onPeerShareLocked(s, share, nowUs, out);
  }
}

void Endpoint::authTimersLocked(Session& s, int64_t nowUs, Outbox& out) {
  SessionAuth& a = *s.auth;
  if (a.stage == Stage::kRequested) startAuthLocked(s, nowUs, out);
  // startAuthLocked may just have failed and ended the session, in which case nothing more may be
  // sent or timed.
  if (s.phase != Phase::kOpen) return;
  if (a.giveUp && a.running())
    return failAuthLocked(s, AbortReason::kGaveUp, P2P_ERROR_AUTHENTICATION, 0, out);
  if (a.oldCipher && nowUs >= a.oldCipherUntilUs) {
    a.oldCipher.reset();
    a.repeat.clear();  // the device was heard under the new key by now, or never will be
    if (a.stage == Stage::kConfirming) a.stage = Stage::kDone;
  }
  if (a.repeat.empty() || nowUs < a.nextRepeatUs) return;
  // Moved on even when neither branch below sends, as on a device in kAwaitConfirm, which answers
  // only a repeated share. Otherwise nextWakeUs would keep returning a time already past.
  a.nextRepeatUs = nowUs + kRepeatUs;
  if (a.stage == Stage::kConfirming && a.oldCipher) {
    out.emplace_back(s.route.path,
                     a.oldCipher->seal(a.repeat));  // the tag goes under the key it was made for
  } else if (a.stage == Stage::kAwaitShare) {
    sendAuthLocked(s, a.repeat, out);
  }
}

void Endpoint::onAuthMessageLocked(Session& s, MsgType type, std::span<const uint8_t> body, int64_t nowUs,
                                   Outbox& out) {
  // The peer may start before authenticate() is called here, so the state is created on the first
  // message and an early share or abort has somewhere to go.
  if (!s.auth) s.auth = std::make_unique<SessionAuth>();
  SessionAuth& a = *s.auth;
  if (a.stage == Stage::kFailed || a.authenticated()) return;  // a late copy, or a second exchange
  switch (type) {
    case MsgType::kPakeAbort: {
      // The size is tested before body[0] is read, so an empty body is no problem. Any abort other
      // than a full-length one with kLocked counts as a plain authentication failure.
      const bool locked = body.size() == kAbortBytes && body[0] == static_cast<uint8_t>(AbortReason::kLocked);
      a.stage = Stage::kFailed;
      a.result = locked ? P2P_ERROR_AUTH_LOCKED : P2P_ERROR_AUTHENTICATION;
      a.exchange.reset();
      a.repeat.clear();
      endLocked(s, a.result);
      break;
    }
    case MsgType::kPakeShare:
      if (s.role == Role::kDevice && (a.stage == Stage::kIdle || a.stage == Stage::kRequested)) {
        // Before this side asked: kept (the latest, at most one share's worth) for when it does.
        if (body.size() <= pake::kShareMessageBytes) a.earlyShare.assign(body.begin(), body.end());
        return;
      }
      onPeerShareLocked(s, body, nowUs, out);
      break;
    case MsgType::kPakeConfirm:
      onPeerConfirmLocked(s, body, nowUs, out);
      break;
    default:
      break;
  }
}

// The device answers a share with its own share and tag; the viewer takes that answer, checks the
// tag and replies with its own. Shares arriving in any other stage are dropped.
void Endpoint::onPeerShareLocked(Session& s, std::span<const uint8_t> body, int64_t nowUs, Outbox& out) {
  SessionAuth& a = *s.auth;
  if (s.role == Role::kDevice && a.stage == Stage::kAwaitConfirm) {
    // The viewer did not hear our answer: the same share gets the same answer again.
    if (std::equal(body.begin(), body.end(), a.peerShare.begin(), a.peerShare.end()))
      sendAuthLocked(s, a.repeat, out);
    return;
  }
  if (a.stage != Stage::kAwaitShare || !a.exchange) return;
  if (s.role == Role::kDevice) {
    auto answer = a.exchange->onMessage(body);
    // The viewer's tag is still to come, so Pending is the only good outcome here; anything else
    // means the share was not usable.
    if (a.exchange->outcome() != pake::PakeOutcome::Pending)
      return failAuthLocked(s, AbortReason::kMalformed, P2P_ERROR_AUTHENTICATION, 0, out);
    a.peerShare.assign(body.begin(), body.end());
    a.repeat = authPacket(MsgType::kPakeShare, s.id, joined(answer));
    a.stage = Stage::kAwaitConfirm;
    return sendAuthLocked(s, a.repeat, out);
  }
  // The device's share and tag, in one datagram so they cannot be reordered.
  if (body.size() != pake::kShareMessageBytes + pake::kConfirmMessageBytes)
    return failAuthLocked(s, AbortReason::kMalformed, P2P_ERROR_AUTHENTICATION, 0, out);
  // ours is the viewer's tag. It is held back until the device's tag has been checked, so it is
  // not sent after a wrong code.
  auto ours = a.exchange->onMessage(body.first(pake::kShareMessageBytes));
  if (a.exchange->outcome() == pake::PakeOutcome::Pending)
    a.exchange->onMessage(body.subspan(pake::kShareMessageBytes));
  switch (a.exchange->outcome()) {
    case pake::PakeOutcome::Authenticated:
      a.repeat = authPacket(MsgType::kPakeConfirm, s.id, joined(ours));
      // Must go out before rekeyLocked: the device can only read this tag under the old key, since
      // it changes keys after checking it.
      sendAuthLocked(s, a.repeat, out);
      a.nextRepeatUs = nowUs + kRepeatUs;
      rekeyLocked(s, nowUs);
      a.stage = Stage::kConfirming;
      break;
    case pake::PakeOutcome::WrongCode:
      return failAuthLocked(s, AbortReason::kWrongCode, P2P_ERROR_AUTHENTICATION, 0, out);
    default:
      return failAuthLocked(s, AbortReason::kMalformed, P2P_ERROR_AUTHENTICATION, 0, out);
  }
}

// The device's last step. Copies of the tag that arrive after success are dropped in
// onAuthMessageLocked, and the viewer stops repeating once it hears the device under the new key.
void Endpoint::onPeerConfirmLocked(Session& s, std::span<const uint8_t> body, int64_t nowUs, Outbox& out) {
  SessionAuth& a = *s.auth;
  if (s.role != Role::kDevice || a.stage != Stage::kAwaitConfirm || !a.exchange) return;
  a.exchange->onMessage(body);
  switch (a.exchange->outcome()) {
    case pake::PakeOutcome::Authenticated:
      // A proven code starts the limiter afresh, so earlier attempts no longer count against later
      // sessions of this endpoint.
      attempts_ = pake::AttemptLimiter();
      a.repeat.clear();
      rekeyLocked(s, nowUs);
      a.stage = Stage::kDone;
      break;
    case pake::PakeOutcome::WrongCode:
      return failAuthLocked(s, AbortReason::kWrongCode, P2P_ERROR_AUTHENTICATION, 0, out);
    default:
      return failAuthLocked(s, AbortReason::kMalformed, P2P_ERROR_AUTHENTICATION, 0, out);
  }
}

// Swaps the session to the exchanged key and wakes authenticate() with result 0. The callers set
// the stage afterwards, because it differs: kConfirming for the viewer, kDone for the device.
void Endpoint::rekeyLocked(Session& s, int64_t nowUs) {
  SessionAuth& a = *s.auth;
  const auto direction =
      s.role == Role::kViewer ? wire::Direction::kFromViewer : wire::Direction::kFromDevice;
  wire::Key key{};
  std::copy(a.exchange->sessionKey().begin(), a.exchange->sessionKey().end(), key.begin());
  // The old cipher is kept for kOldKeyKeptUs rather than dropped, as the viewer may still have to
  // repeat its tag under it.
  a.oldCipher = std::move(s.cipher);
  a.oldCipherUntilUs = nowUs + kOldKeyKeptUs;
  s.cipher = std::make_unique<wire::SessionCipher>(key, direction);
  wire::wipe(key);
  // Only after the session key has been copied out, as sessionKey() belongs to the exchange.
  a.exchange.reset();
  a.result = 0;
  s.cv.notify_all();
}

}  // namespace p2p::transport
