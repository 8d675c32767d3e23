// A viewer's set-up: look-up with address proof, probing the device, Hello on the direct path
// or the relay, and the time-outs between them.
#include <sodium.h>

#include <algorithm>
#include <chrono>

#include "transport/endpoint.h"
#include "transport/endpoint_limits.h"
#include "transport/server_key.h"

namespace p2p::transport {

using namespace endpoint_limits;
using wire::MsgType;

namespace {

uint64_t randomU64() {
  uint64_t v = 0;
  randombytes_buf(&v, sizeof v);
  return v;
}

}  // namespace

std::shared_ptr<Session> Endpoint::beginConnectLocked(const std::string& did, bool enableDirect,
                                                      int64_t nowUs) {
  auto s = std::make_shared<Session>(Role::kViewer, did);
  s->directAllowed = enableDirect;
  s->lookup.nonce = randomU64();
  s->lookup.keys = wire::newBoxKeyPair();
  s->createdUs = s->phaseStartUs = s->lastHeardUs = nowUs;
  s->nextLookupUs = s->nextProbeUs = nowUs;
  addSessionLocked(s);
  return s;
}

std::shared_ptr<Session> Endpoint::beginConnect(const std::string& did, bool enableDirect, int64_t nowUs) {
  std::lock_guard lock(mu_);
  return beginConnectLocked(did, enableDirect, nowUs);
}

int Endpoint::connect(const std::string& did, bool enableDirect, std::shared_ptr<Session>* out) {
  std::unique_lock lock(mu_);
  auto s = beginConnectLocked(did, enableDirect, nowUs());
  lock.unlock();
  wake();
  lock.lock();
  s->cv.wait_for(lock, std::chrono::milliseconds(P2P_CONNECT_TIMEOUT_MS),
                 [&] { return s->connectResult != 1 || shutdown_; });
  if (s->connectResult == 0 && !shutdown_) {
    *out = s;
    return 0;
  }
  const int result = shutdown_               ? P2P_ERROR_NOT_INITIALIZED
                     : s->connectResult == 1 ? P2P_ERROR_NO_PATH
                                             : s->connectResult;
  s->phase = Phase::kEnded;
  forgetLocked(*s, nowUs());
  return result;
}

void Endpoint::sendLookupLocked(Session& s, const net::Address& server, Outbox& out) {
  wire::Lookup lookup;
  lookup.nonce = s.lookup.nonce;
  lookup.did = s.did;
  lookup.flags = static_cast<uint8_t>((s.directAllowed ? 0 : wire::kFlagRelayOnly) | wire::kFlagReadsIpv6);
  if (s.directAllowed) lookup.local = localAddressToward(server);  // nobody's business otherwise
  lookup.viewerKey = s.lookup.keys.publicKey;
  if (server == s.lookup.cookieServer) lookup.cookie = s.lookup.addressCookie;
  out.emplace_back(server, lookup.encode());
}

const net::Address& Endpoint::nextLookupServerLocked(Session& s) {
  const auto& said = s.lookup.notFoundBy;
  for (size_t tried = 0; tried + 1 < servers_.size(); ++tried) {
    const net::Address& next = servers_[s.lookup.attempts % servers_.size()];
    if (std::find(said.begin(), said.end(), next) == said.end()) break;
    ++s.lookup.attempts;
  }
  return servers_[s.lookup.attempts++ % servers_.size()];
}

void Endpoint::onLookupReply(const net::Address& from, std::span<const uint8_t> raw, int64_t nowUs,
                             Outbox& out) {
  const auto kind = wire::LookupReply::peek(raw);
  if (!kind) return;
  for (const auto& sp : sessions_) {
    Session& s = *sp;
    if (s.role != Role::kViewer || s.lookup.nonce != kind->first || s.phase != Phase::kLookup) continue;
    auto reply = wire::LookupReply::decode(raw, serverPublicKey(), s.lookup.keys.secretKey);
    if (!reply) return;  // not from the server we know: sealed to our key by someone else
    if (reply->status == wire::LookupStatus::kProveAddress) {
      // The server wants our address proven: echo its cookie at once.
      s.lookup.addressCookie = reply->cookie;
      s.lookup.cookieServer = from;
      sendLookupLocked(s, from, out);
      s.nextLookupUs = nowUs + kLookupRetryUs;
      return;
    }
    if (reply->status != wire::LookupStatus::kFound) {
      // One server may not have the device while another does (it came back and the device's next
      // refresh is still to come): "not online" holds only once every server has said it.
      if (isServer(from) && std::find(s.lookup.notFoundBy.begin(), s.lookup.notFoundBy.end(), from) ==
                                s.lookup.notFoundBy.end()) {
        s.lookup.notFoundBy.push_back(from);
      }
      if (s.lookup.notFoundBy.size() >= servers_.size()) {
        failConnectLocked(s, P2P_ERROR_DEVICE_NOT_ONLINE);
        return;
      }
      sendLookupLocked(s, nextLookupServerLocked(s), out);
      s.nextLookupUs = nowUs + kLookupRetryUs;
      return;
    }
    if (byId_.contains(reply->sessionId)) return;
    s.id = reply->sessionId;
    s.cipher = std::make_unique<wire::SessionCipher>(reply->sessionKey, wire::Direction::kFromViewer);
    s.relayKey = wire::deriveRelayKey(reply->sessionKey);
    wire::wipe(reply->sessionKey);
    wire::wipe(s.lookup.keys.secretKey);
    s.server = from;
    s.peerPublic = reply->devicePublic;
    s.peerLocal = reply->deviceLocal;
    s.selfPublic = reply->viewerPublic;
    if (reply->flags & wire::kFlagRelayOnly || !s.peerPublic.isSet()) s.directAllowed = false;
    byId_[s.id] = sp;
    if (reply->turn) startTurnLocked(s, *reply->turn, nowUs, out);
    if (s.directAllowed || s.turn) {
      // Probing (when direct is allowed) while the TURN allocation, if any, comes up.
      s.phase = Phase::kProbing;
      s.phaseStartUs = nowUs;
      if (s.directAllowed) {
        sendProbesLocked(s, nowUs, out);
      } else {
        s.nextProbeUs = nowUs + kProbeIntervalUs;
      }
    } else {
      startHelloLocked(s, s.server, true, nowUs, out);
    }
    return;
  }
}

void Endpoint::sendProbesLocked(Session& s, int64_t nowUs, Outbox& out) {
  s.nextProbeUs = nowUs + kProbeIntervalUs;
  // Toward addresses nothing authentic has come from, probing stops after the direct attempt.
  if (s.unansweredProbeRounds >= kMaxUnansweredProbeRounds) return;
  ++s.unansweredProbeRounds;
  sendLocked(s, s.peerPublic, MsgType::kProbe, out);
  // A LAN address is worth a probe only behind the same public address; anywhere else it would
  // send our probes to whatever host the named address happens to be.
  if (s.peerLocal.isSet() && !(s.peerLocal == s.peerPublic) && s.peerPublic.sameHost(s.selfPublic)) {
    sendLocked(s, s.peerLocal, MsgType::kProbe, out);
  }
}

void Endpoint::startHelloLocked(Session& s, const net::Address& path, bool relayed, int64_t nowUs,
                                Outbox& out) {
  s.phase = Phase::kHello;
  s.phaseStartUs = nowUs;
  s.path = path;
  s.relayed = relayed;
  s.viaTurn = s.turnRelayed.isSet() && path == s.turnRelayed;
  if (s.turn && !s.viaTurn) leaveTurnLocked(s, relayed, nowUs, out);
  s.pathCheck.clear();
  sendHelloLocked(s, nowUs, out);
}

void Endpoint::sendHelloLocked(Session& s, int64_t nowUs, Outbox& out) {
  wire::Bytes hello = sessionPacket(MsgType::kHello, s.id);
  hello.resize(hello.size() + kHelloPadding, 0);
  sendLocked(s, s.path, hello, out);
  s.nextProbeUs = nowUs + kHelloIntervalUs;
}

void Endpoint::viewerTimersLocked(Session& s, int64_t nowUs, Outbox& out) {
  if (nowUs - s.createdUs >= kConnectGuardUs) return failConnectLocked(s, P2P_ERROR_NO_PATH);
  if (s.phase == Phase::kLookup) {
    if (nowUs - s.phaseStartUs >= kLookupGiveUpUs) return failConnectLocked(s, P2P_ERROR_SERVER_UNREACHABLE);
    if (nowUs >= s.nextLookupUs) {
      sendLookupLocked(s, nextLookupServerLocked(s), out);
      s.nextLookupUs = nowUs + kLookupRetryUs;
    }
    s.nextProbeUs = s.nextLookupUs;
    return;
  }
  // Until the device answers, repeat the lookup: the server then repeats its invitation.
  if (nowUs >= s.nextLookupUs) {
    sendLookupLocked(s, s.server, out);
    s.nextLookupUs = nowUs + kLookupRetryUs;
  }
  if (s.phase == Phase::kProbing) {
    const TurnReadiness turn = s.turn ? s.turn->readiness() : TurnReadiness::kNone;
    switch (choosePath(s.directAllowed, turn, nowUs - s.phaseStartUs, P2P_DIRECT_ATTEMPT_MS * kMs)) {
      case PathChoice::kTurn:
        // Not marked relayed: a Hello nobody answers there falls back to the server's relay.
        return startHelloLocked(s, s.turnRelayed, false, nowUs, out);
      case PathChoice::kServerRelay:
        return startHelloLocked(s, s.server, true, nowUs, out);
      case PathChoice::kWait:
        break;
    }
    if (!s.directAllowed) {
      s.nextProbeUs = nowUs + kProbeIntervalUs;  // waiting for the TURN path only
      return;
    }
    if (nowUs >= s.nextProbeUs) sendProbesLocked(s, nowUs, out);
    if (auto challenge = s.pathCheck.onTimer(nowUs)) sendChallengeLocked(s, *challenge, out);
    return;
  }
  const int64_t giveUp = s.relayed ? kRelayHelloGiveUpUs : kDirectHelloGiveUpUs;
  if (nowUs - s.phaseStartUs >= giveUp) {
    if (s.relayed) return failConnectLocked(s, P2P_ERROR_NO_PATH);
    return startHelloLocked(s, s.server, true, nowUs, out);
  }
  if (nowUs >= s.nextProbeUs) sendHelloLocked(s, nowUs, out);
}

void Endpoint::failConnectLocked(Session& s, int code) {
  s.phase = Phase::kEnded;
  s.connectResult = code;
  s.cv.notify_all();
}

}  // namespace p2p::transport
