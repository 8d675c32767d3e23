// The endpoint's side of a viewer's set-up: it starts the set-up, hands it the server's answers
// and the datagrams that matter while probing, and carries out the steps it returns (sealing,
// the session's path and cipher, the TURN client, waking the connecting thread).
#include <chrono>

#include "transport/endpoint.h"
#include "transport/endpoint_limits.h"
#include "transport/server_key.h"

namespace p2p::transport {

using namespace endpoint_limits;
using wire::MsgType;
using Kind = SetupStep::Kind;

// Needs mu_ held. It has no Outbox, so nothing is sent here: the lookups leave later, when
// applySetupLocked carries out the steps the set-up returns.
std::shared_ptr<Session> Endpoint::beginConnectLocked(const std::string& did, bool enableDirect,
                                                      int64_t nowUs) {
  auto s = std::make_shared<Session>(Role::kViewer, did);
  s->directAllowed = enableDirect;
  s->setup = std::make_unique<ViewerSetup>(did, enableDirect, servers_, nowUs);
  s->createdUs = s->lastHeardUs = nowUs;
  addSessionLocked(s);
  return s;
}

std::shared_ptr<Session> Endpoint::beginConnect(const std::string& did, bool enableDirect, int64_t nowUs) {
  std::lock_guard lock(mu_);
  return beginConnectLocked(did, enableDirect, nowUs);
}

// Blocks the calling thread until connectResult leaves 1 (still pending), the endpoint shuts down
// or the time-out passes. `*out` is written only when 0 is returned; after a failure the session
// is already forgotten.
int Endpoint::connect(const std::string& did, bool enableDirect, std::shared_ptr<Session>* out) {
  std::unique_lock lock(mu_);
  auto s = beginConnectLocked(did, enableDirect, nowUs());
  // A result that arrives while the lock is free is not lost, since wait_for tests the condition
  // before it sleeps.
  lock.unlock();
  wake();
  lock.lock();
  s->cv.wait_for(lock, std::chrono::milliseconds(P2P_CONNECT_TIMEOUT_MS),
                 [&] { return s->connectResult != 1 || shutdown_; });
  if (s->connectResult == 0 && !shutdown_) {
    *out = s;
    return 0;
  }
  // Shutdown outranks even a finished connection. A connectResult still at 1 means the wait timed
  // out, reported as P2P_ERROR_NO_PATH; any other value is the set-up's own error.
  const int result = shutdown_               ? P2P_ERROR_NOT_INITIALIZED
                     : s->connectResult == 1 ? P2P_ERROR_NO_PATH
                                             : s->connectResult;
  s->phase = Phase::kEnded;
  forgetLocked(*s, nowUs());
  return result;
}

// The reply's session id is not in byId_ yet, so the sessions are searched for a set-up that
// awaits what peek() read. Only the first match tries to open the reply.
void Endpoint::onLookupReply(const net::Address& from, std::span<const uint8_t> raw, int64_t nowUs,
                             Outbox& out) {
  const auto kind = wire::LookupReply::peek(raw);
  if (!kind) return;
  for (const auto& sp : sessions_) {
    Session& s = *sp;
    if (!s.setup || s.phase != Phase::kSettingUp || !s.setup->awaitsReply(kind->first)) continue;
    auto reply = s.setup->openReply(raw, serverPublicKey());
    if (!reply) return;  // not from the server we know: sealed to our key by someone else
    if (reply->status != wire::LookupStatus::kFound) {
      applySetupLocked(s, s.setup->onUnpairedReply(from, *reply, nowUs), nowUs, out);
      return;
    }
    // A second session under the same id would take over the first one's entry in byId_, so such a
    // reply is dropped before anything in this session changes.
    if (byId_.contains(reply->sessionId)) return;
    s.id = reply->sessionId;
    s.cipher = std::make_unique<wire::SessionCipher>(reply->sessionKey, wire::Direction::kFromViewer);
    s.route.relayKey = wire::deriveRelayKey(reply->sessionKey);
    // Wiped only now, because both the cipher and the relay key are derived from it.
    wire::wipe(reply->sessionKey);
    s.route.server = from;
    s.named = {reply->devicePublic, reply->deviceLocal, reply->viewerPublic};
    byId_[s.id] = sp;
    // Comes before onPaired, which is told through `s.turn != nullptr` whether there is a TURN
    // path to count on.
    if (reply->turn) startTurnLocked(s, *reply->turn, nowUs, out);
    const SetupSteps steps = s.setup->onPaired(from, *reply, s.turn != nullptr, nowUs);
    // Copied before the steps run: handleSessionLocked reads this flag, not the set-up's, when it
    // decides whether to answer a probe.
    s.directAllowed = s.setup->directAllowed();
    applySetupLocked(s, steps, nowUs, out);
    return;
  }
}

// The default case takes HelloAck, Data and Ack alike, so a lost or overtaken HelloAck does not
// hold up the set-up. When Data opens the session, handleSessionLocked goes on to give that same
// datagram to the connection.
void Endpoint::setupDatagramLocked(Session& s, const net::Address& from, MsgType type, size_t bytes,
                                   bool newest, int64_t nowUs, Outbox& out) {
  if (!s.setup || s.phase != Phase::kSettingUp) return;
  switch (type) {
    case MsgType::kProbe:
      return applySetupLocked(s, s.setup->onProbe(from), nowUs, out);
    case MsgType::kProbeAck:
      return applySetupLocked(s, s.setup->onProbeAck(from, bytes, newest, nowUs), nowUs, out);
    default:
      return applySetupLocked(s, s.setup->onHelloAnswer(from, nowUs), nowUs, out);
  }
}

// Runs the steps in order. kConnected and kFailed end the list, and whatever follows them is
// dropped; after kConnected s.setup is gone, and a kLookup step would still need it.
void Endpoint::applySetupLocked(Session& s, const SetupSteps& steps, int64_t nowUs, Outbox& out) {
  for (const SetupStep& step : steps) {
    switch (step.kind) {
      case Kind::kLookup:
        out.emplace_back(step.to, s.setup->lookupFor(step.to, localAddressToward(step.to)).encode());
        break;
      case Kind::kProbe:
        sendLocked(s, step.to, MsgType::kProbe, out);
        break;
      case Kind::kChallenge:
        sendChallengeLocked(s, {step.to, step.token}, out);
        break;
      case Kind::kTakePath:
        s.route.path = step.to;
        s.route.relayed = step.relayed;
        s.route.viaTurn = s.turnRelayed.isSet() && step.to == s.turnRelayed;
        // Any path but the relayed address gives the allocation back, so viaTurn must be worked
        // out first.
        if (s.turn && !s.route.viaTurn) leaveTurnLocked(s, step.relayed, nowUs, out);
        s.route.pathCheck.clear();
        break;
      case Kind::kHello: {
        // Padded, so a device that must first prove where it came from has room to answer.
        wire::Bytes hello = sessionPacket(MsgType::kHello, s.id);
        hello.resize(hello.size() + kHelloPadding, 0);
        sendLocked(s, step.to, hello, out);
        break;
      }
      case Kind::kConnected:
        openLocked(s, nowUs, step.rttUs);
        s.setup.reset();
        s.connectResult = 0;
        s.cv.notify_all();
        return;
      case Kind::kFailed:
        failConnectLocked(s, step.code);
        return;
    }
  }
}

// Does nothing once kConnected has reset the set-up. Without a TURN client the set-up gets a
// default TurnView.
void Endpoint::viewerTimersLocked(Session& s, int64_t nowUs, Outbox& out) {
  if (!s.setup) return;
  TurnView turn;
  if (s.turn) turn = {s.turn->readiness(), s.turnRelayed};
  applySetupLocked(s, s.setup->onTimer(nowUs, turn), nowUs, out);
}

// Leaves the session in place: the thread waiting in connect() reads the code and then forgets it.
void Endpoint::failConnectLocked(Session& s, int code) {
  s.phase = Phase::kEnded;
  s.connectResult = code;
  s.cv.notify_all();
}

}  // namespace p2p::transport
