// A viewer session's TURN path as the endpoint drives it: the allocation started from the
// session's own socket (one allocation per 5-tuple), datagrams from the TURN server told apart by
// their first byte, the hand-over of the relayed address to the device through the server's
// relay, and the release when the session is forgotten. The device only learns where to send.
#include "transport/endpoint.h"
#include "transport/endpoint_limits.h"

namespace p2p::transport {

using namespace endpoint_limits;
using wire::MsgType;

namespace {

wire::Bytes handOverPacket(MsgType type, uint64_t id, const wire::Bytes& body) {
  wire::Bytes out;
  wire::ByteWriter w(out);
  wire::writeSessionHeader(w, type, id);
  w.raw(body);
  return out;
}

// A viewer's TURN path exists only once the server paired the session.
bool settingUp(const Session& s) { return s.phase == Phase::kSettingUp; }

}  // namespace

void Endpoint::startTurnLocked(Session& s, const wire::TurnGrant& grant, int64_t nowUs, Outbox& out) {
  s.turn = std::make_unique<TurnPath>(grant);
  s.turn->start(nowUs, out);
  // The device's public IP as the server named it; a relay-only session learns it from the
  // device's answer to the hand-over.
  if (s.named.peerPublic.isSet()) s.turn->addPeer(s.named.peerPublic, nowUs, out);
}

bool Endpoint::onTurnDatagramLocked(const net::Address& from, std::span<const uint8_t> data, int64_t nowUs,
                                    Outbox& out) {
  if (!isTurnDatagram(from, from, data)) return false;  // the transport's own: no session to search
  for (const auto& sp : sessions_) {
    if (!sp->turn || !isTurnDatagram(sp->turn->server(), from, data)) continue;
    const auto keep = sp;  // handling what it carried may forget the session
    TurnPath::Delivered delivered;
    keep->turn->onDatagram(data, nowUs, out, delivered);
    turnTimersLocked(*keep, nowUs, out);
    for (const auto& [device, d] : delivered) {
      // Sealed session datagrams only: nothing relayed is taken for the TURN server's own.
      if (!keep->turnRelayed.isSet() || isTurnDatagram(from, from, d) || d.size() > wire::kMaxDatagram)
        continue;
      const uint64_t authenticBefore = keep->authenticDatagrams;
      handleLocked(keep->turnRelayed, d, nowUs, out);
      // The device's NAT gave its listener another port toward the TURN server: follow it there,
      // but only for what proved itself under the session key.
      if (keep->turn && keep->authenticDatagrams != authenticBefore && !(device == keep->turn->peer()))
        keep->turn->followPeer(device, nowUs, out);
    }
    return true;
  }
  return false;
}

void Endpoint::turnTimersLocked(Session& s, int64_t nowUs, Outbox& out) {
  if (!s.turn || s.phase == Phase::kEnded) return;
  s.turn->poll(nowUs, out);
  if (!s.turnRelayed.isSet() && s.turn->allocated()) {
    s.turnRelayed = s.turn->relayed();
    s.nextTurnOfferUs = nowUs;
  }
  // The device needs the relayed address before the viewer's Hello can come from it; the offer
  // goes through the server's relay, sealed, until the device answers (or the session took
  // another path, which gave the allocation back).
  // Once more after the channel is bound: the device's probe answering it then passes the
  // permission, so a NAT that gives the device another port toward the TURN server shows it.
  const bool due = !s.turn->answered() || (s.turn->channelBound() && !s.turnOfferedAfterBind);
  const bool offering = s.turnRelayed.isSet() && s.turn->allocated() && due && settingUp(s);
  if (!offering) {
    s.nextTurnOfferUs = INT64_MAX;
    return;
  }
  if (s.nextTurnOfferUs != INT64_MAX && nowUs < s.nextTurnOfferUs) return;  // max: newly due, now
  sendLocked(s, s.route.server, handOverPacket(MsgType::kTurnOffer, s.id, TurnOffer{s.turnRelayed}.encode()),
             out);
  s.nextTurnOfferUs = nowUs + kLookupRetryUs;
  if (s.turn->answered() && s.turn->channelBound()) s.turnOfferedAfterBind = true;
}

void Endpoint::onTurnOfferLocked(Session& s, wire::ByteReader& r, Outbox& out) {
  const auto offer = TurnOffer::decode(r);
  if (!offer || s.role != Role::kDevice || s.phase == Phase::kOpen) return;
  TurnAnswer answer;
  // Only where the server granted TURN servers, and one relayed address per session (the first);
  // our address goes to the viewer, who must permit it.
  answer.accepted = s.invite.turnGranted && s.named.selfPublic.isSet() &&
                    (!s.turnRelayed.isSet() || s.turnRelayed == offer->relayed);
  if (answer.accepted) {
    answer.devicePublic = s.named.selfPublic;
    s.turnRelayed = offer->relayed;
    // Opens our NAT toward the relayed address: a few probes, each smaller than the offer that
    // drew it, so a viewer cannot aim a stream of our datagrams at a third party.
    if (s.invite.turnProbes < kMaxTurnProbes) {
      ++s.invite.turnProbes;
      sendLocked(s, s.turnRelayed, MsgType::kProbe, out);
    }
  }
  sendLocked(s, s.route.server, handOverPacket(MsgType::kTurnAnswer, s.id, answer.encode()), out);
}

void Endpoint::onTurnAnswerLocked(Session& s, wire::ByteReader& r, int64_t nowUs, Outbox& out) {
  const auto answer = TurnAnswer::decode(r);
  if (!answer || s.role != Role::kViewer || !s.turn || !settingUp(s)) return;
  s.turn->onAnswer(*answer, nowUs, out);
  turnTimersLocked(s, nowUs, out);
}

void Endpoint::leaveTurnLocked(Session& s, bool toServerRelay, int64_t nowUs, Outbox& out) {
  if (toServerRelay) {
    const TurnReadiness readiness = s.turn->readiness();
    if (readiness == TurnReadiness::kPending) s.turn->giveUp("not ready within the direct-attempt time");
    if (readiness == TurnReadiness::kReady) s.turn->giveUp("the device did not answer through it");
  }
  s.turn->release(nowUs, out);
}

void Endpoint::releaseTurnLocked(Session& s, int64_t nowUs) {
  if (!s.turn) return;
  Outbox out;
  s.turn->release(nowUs, out);
  if (loop_) loop_->sendLocked(out);
  s.turn.reset();
}

}  // namespace p2p::transport
