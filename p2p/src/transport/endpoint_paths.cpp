// An endpoint's authentic session datagrams: the set-up exchange (probes, Hellos), the stream
// engine's data and acknowledgements, and the paths they travel: a device's session opened at an
// address nobody named, a direct path moving to a proven address, the relay asking for proof.
#include "transport/endpoint.h"
#include "transport/endpoint_limits.h"

namespace p2p::transport {

using namespace endpoint_limits;
using wire::MsgType;

void Endpoint::handleSessionLocked(Session& s, const net::Address& from, MsgType type, wire::ByteReader& r,
                                   bool newest, size_t bytes, int64_t nowUs, Outbox& out) {
  if (s.phase == Phase::kEnded || s.silenced) return;
  const bool viaRelay = from == s.route.server;
  const bool viaTurn = s.turnRelayed.isSet() && from == s.turnRelayed;
  // An open direct session takes in what is authentic from any address (the peer's NAT may have
  // re-bound), but sends elsewhere only once the new address has answered a challenge. Set-up
  // datagrams are left out: a late probe that took another route must not pull the session off
  // the path it chose. Only what carries the session on (data, acknowledgements) starts a move.
  const bool setUp = type == MsgType::kProbe || type == MsgType::kProbeAck || type == MsgType::kHello ||
                     type == MsgType::kHelloAck;
  const bool migrating = s.phase == Phase::kOpen && !s.route.relayed && !s.route.viaTurn &&
                         !(from == s.route.path) && !viaRelay && !setUp;
  const bool carriesSession = type == MsgType::kData || type == MsgType::kAck;
  if (migrating && carriesSession) challengePathLocked(s, from, bytes, newest, nowUs, out);
  // A device's session open at an address still unproven asks it for the token again (at most
  // every 50 ms, within three times what came from there) as long as authentic datagrams come
  // from it: the first challenge may have been lost.
  if (s.phase == Phase::kOpen && !s.route.pathProven && from == s.route.path && type != MsgType::kHello)
    challengePathLocked(s, from, bytes, newest, nowUs, out);
  const bool onPath = s.phase == Phase::kOpen ? from == s.route.path || migrating : true;
  if (!onPath && type != MsgType::kProbe && type != MsgType::kHello) return;
  if (onPath) s.lastHeardUs = nowUs;  // strangers who learnt the id cannot keep a dead session alive
  switch (type) {
    case MsgType::kPathChallenge:
    case MsgType::kPathResponse:
      onPathProbeLocked(s, from, type, r, nowUs, out);
      break;
    case MsgType::kProbe:
      if (!s.directAllowed || viaRelay || viaTurn) break;
      sendLocked(s, from, MsgType::kProbeAck, out);
      if (s.role == Role::kViewer) setupDatagramLocked(s, from, type, bytes, newest, nowUs, out);
      break;
    case MsgType::kProbeAck:
      if (s.role == Role::kViewer && !viaRelay && !viaTurn)
        setupDatagramLocked(s, from, type, bytes, newest, nowUs, out);
      break;
    case MsgType::kHello:
      if (s.role != Role::kDevice || (!viaRelay && !viaTurn && !s.directAllowed)) break;
      if (s.phase != Phase::kOpen && (!listening_ || withdrawing_)) break;  // nobody will accept it
      // Where the server said the viewer is (or through the relay) the session opens at once;
      // anywhere else (a NAT that picked another port, or a copy raced from a third address) it
      // is answered with a challenge too, and nothing else goes there until the token returns.
      acceptHelloLocked(s, from, viaRelay, viaRelay || namedViewerLocked(s, from), bytes, nowUs, out);
      break;
    case MsgType::kHelloAck:
    case MsgType::kData:
    case MsgType::kAck:
      if (s.role == Role::kViewer) setupDatagramLocked(s, from, type, bytes, newest, nowUs, out);
      if (s.phase != Phase::kOpen) break;
      if (type == MsgType::kData) {
        if (s.open.conn->onData(r, nowUs)) notifyReadersLocked(s);
      } else if (type == MsgType::kAck) {
        s.open.conn->onAck(r, nowUs);
        if (s.open.localClosed && s.open.conn->allAcked()) s.open.closeDeadlineUs = nowUs;
      }
      break;
    case MsgType::kPakeShare:
    case MsgType::kPakeConfirm:
    case MsgType::kPakeAbort:
      if (s.phase == Phase::kOpen) onAuthMessageLocked(s, type, r.rest(), nowUs, out);
      break;
    case MsgType::kTurnOffer:
      if (viaRelay) onTurnOfferLocked(s, r, out);
      break;
    case MsgType::kTurnAnswer:
      if (viaRelay) onTurnAnswerLocked(s, r, nowUs, out);
      break;
    case MsgType::kClose:
      if (s.phase == Phase::kOpen) {
        endLocked(s, P2P_ERROR_SESSION_CLOSED_REMOTE);
      } else if (s.role == Role::kViewer) {
        failConnectLocked(s, P2P_ERROR_NO_PATH);
      }
      break;
    default:
      break;
  }
}

bool Endpoint::namedViewerLocked(const Session& s, const net::Address& from) const {
  // The relayed address the viewer handed over (sealed) counts as named too.
  return s.named.names(from) || (s.turnRelayed.isSet() && from == s.turnRelayed);
}

void Endpoint::acceptHelloLocked(Session& s, const net::Address& from, bool viaRelay, bool proven,
                                 size_t bytes, int64_t nowUs, Outbox& out) {
  if (s.phase != Phase::kOpen) {
    s.route.path = from;
    s.route.relayed = viaRelay;
    s.route.viaTurn = s.turnRelayed.isSet() && from == s.turnRelayed;
    s.route.pathProven = proven;
    s.route.pathCheck.clear();
    openLocked(s, nowUs);
    acceptQueue_.push_back(byId_[s.id]);
    listenerCv_.notify_all();
  } else if (proven && !(from == s.route.path) &&
             (!s.route.pathProven || (s.open.conn->allAcked() && s.open.conn->stats().dataReceived == 0))) {
    // The session opened where an unproven Hello came from, or the viewer gave up on its first
    // path before hearing us: follow the viewer to where the server said it is.
    s.route.path = from;
    s.route.relayed = viaRelay;
    s.route.viaTurn = s.turnRelayed.isSet() && from == s.turnRelayed;
    s.route.pathProven = true;
    s.route.pathCheck.clear();
  }
  if (!(from == s.route.path)) return;
  // The session is already at `from`, so its proof starts even when the peer's other datagrams
  // (answers to our probes on a faster route) overtook this Hello.
  std::optional<PathValidator::Challenge> challenge;
  if (!s.route.pathProven)
    challenge = s.route.pathCheck.onAuthentic(from, bytes, true, nowUs, kHelloAckBytes);
  sendLocked(s, from, MsgType::kHelloAck, out);
  if (challenge) sendChallengeLocked(s, *challenge, out);
}

void Endpoint::challengePathLocked(Session& s, const net::Address& from, size_t bytes, bool newest,
                                   int64_t nowUs, Outbox& out) {
  if (auto challenge = s.route.pathCheck.onAuthentic(from, bytes, newest, nowUs))
    sendChallengeLocked(s, *challenge, out);
}

void Endpoint::sendChallengeLocked(Session& s, const PathValidator::Challenge& challenge, Outbox& out) {
  wire::Bytes plain = sessionPacket(MsgType::kPathChallenge, s.id);
  wire::ByteWriter(plain).raw(challenge.token);
  sendLocked(s, challenge.to, plain, out);
}

void Endpoint::onPathProbeLocked(Session& s, const net::Address& from, MsgType type, wire::ByteReader& r,
                                 int64_t nowUs, Outbox& out) {
  PathValidator::Token token{};
  r.raw(token.data(), token.size());
  if (!r.ok() || r.remaining() != 0) return;
  if (type == MsgType::kPathChallenge) {
    // Answered toward where it came from, the same size as the challenge: no amplification.
    wire::Bytes plain = sessionPacket(MsgType::kPathResponse, s.id);
    wire::ByteWriter(plain).raw(token);
    sendLocked(s, from, plain, out);
    return;
  }
  if (s.setup && s.phase == Phase::kSettingUp) {
    applySetupLocked(s, s.setup->onPathResponse(from, token, nowUs), nowUs, out);
    return;
  }
  if (s.phase != Phase::kOpen || s.route.relayed || s.route.viaTurn ||
      !s.route.pathCheck.onResponse(from, token))
    return;
  s.route.path = from;
  s.route.pathProven = true;
  s.open.conn->onPathChange();
}

void Endpoint::onRelayChallenge(const net::Address& from, wire::ByteReader& r, int64_t nowUs, Outbox& out) {
  const auto challenge = wire::RelayChallenge::decode(r);
  if (!challenge) return;
  const auto it = byId_.find(challenge->sessionId);
  if (it == byId_.end()) return;
  Session& s = *it->second;
  // The relay saw this session's datagrams from an address it did not pair (ours, re-bound by a
  // NAT): prove the session key from here. The MAC covers the relay's cookie, so the answer is
  // good only from this address and only once.
  if (s.phase != Phase::kOpen || !s.route.relayed || !(from == s.route.server) || s.silenced ||
      nowUs - s.route.lastRebindAnswerUs < kRebindAnswerIntervalUs)
    return;
  s.route.lastRebindAnswerUs = nowUs;
  wire::RelayRebind rebind;
  rebind.sessionId = s.id;
  rebind.role = static_cast<uint8_t>(s.role);
  rebind.cookie = challenge->cookie;
  out.emplace_back(from, rebind.encodeSigned(s.route.relayKey));
  // Something follows through the re-bound relay at once, so the peer learns the path carries.
  s.open.conn->requestAck();
}

}  // namespace p2p::transport
