/*
 * Runs a viewer's path through a TURN server without touching a socket or a clock: callers pass in
 * datagrams and the time, and get back datagrams to send. Calls that make the TURN client produce
 * output hand it to take(), which addresses it to the server, updates the path's state from the
 * events and passes on what the device sent. The path is ready once the allocation stands, the
 * channel is bound and the device has accepted; a recorded failure overrides all three. The code
 * also encodes the hand-over messages and chooses between waiting, TURN and the server's relay.
 */
#include "transport/turn_path.h"

#include <algorithm>
#include <array>

namespace p2p::transport {
namespace {

// The one place where the transport's addresses and the TURN codec's meet.
turn::TransportAddress toTurn(const net::Address& a) { return turn::TransportAddress::fromAddress(a); }
// A codec address that cannot be converted becomes an unset one, which callers test with isSet().
net::Address fromTurn(const turn::TransportAddress& a) { return a.toAddress().value_or(net::Address{}); }

// A family byte first (4: IPv4, 6: IPv6), then the address and the port.
constexpr uint8_t kFamilyV4 = 4;
constexpr uint8_t kFamilyV6 = 6;
// Takes 7 bytes for IPv4 (1 + 4 + 2) and 19 for IPv6 (1 + 16 + 2); readAddress must read the same
// layout.
void writeAddress(wire::ByteWriter& w, const net::Address& a) {
  if (a.isV6()) {
    w.u8(kFamilyV6);
    w.raw(a.ip6.data(), a.ip6.size());
  } else {
    w.u8(kFamilyV4);
    w.u32(a.ip);
  }
  w.u16(a.port);
}
// Unset for a family it does not know (the caller refuses an unset address where it needs one).
net::Address readAddress(wire::ByteReader& r) {
  const uint8_t family = r.u8();
  if (family == kFamilyV6) {
    std::array<uint8_t, 16> bytes{};
    r.raw(bytes.data(), bytes.size());
    const uint16_t port = r.u16();
    return net::Address::fromIp6(bytes, port);
  }
  net::Address a;
  a.ip = r.u32();
  a.port = r.u16();
  // An unknown family has been read with the IPv4 layout by now, and the result is dropped.
  return family == kFamilyV4 ? a : net::Address{};
}

}  // namespace

// With directAttemptUs at 3,000,000 and direct allowed, the answer at 1 s is kWait even if TURN is
// ready. At 3 s a ready TURN is taken, and a pending one loses to the server's relay. Without
// direct, a ready TURN is taken at once.
PathChoice choosePath(bool directAllowed, TurnReadiness turn, int64_t sinceProbingUs,
                      int64_t directAttemptUs) {
  const bool attemptOver = sinceProbingUs >= directAttemptUs;
  // Direct may still answer: nothing else is chosen before its time is up.
  if (directAllowed && !attemptOver) return PathChoice::kWait;
  switch (turn) {
    case TurnReadiness::kReady:
      return PathChoice::kTurn;
    case TurnReadiness::kPending:
      // Waiting here happens only when direct is not allowed: TURN then gets the same time to come
      // up that a direct attempt would have had.
      return attemptOver ? PathChoice::kServerRelay : PathChoice::kWait;
    case TurnReadiness::kNone:
    case TurnReadiness::kFailed:
      break;
  }
  return PathChoice::kServerRelay;
}

wire::Bytes TurnOffer::encode() const {
  wire::Bytes out;
  wire::ByteWriter w(out);
  writeAddress(w, relayed);
  return out;
}

std::optional<TurnOffer> TurnOffer::decode(wire::ByteReader& r) {
  TurnOffer offer;
  offer.relayed = readAddress(r);
  // The body must end exactly after the address: short or trailing data is refused, as is an
  // address the device could not send to.
  if (!r.ok() || r.remaining() != 0 || !offer.relayed.isSet() || offer.relayed.isAnyHost())
    return std::nullopt;
  return offer;
}

wire::Bytes TurnAnswer::encode() const {
  wire::Bytes out;
  wire::ByteWriter w(out);
  w.u8(accepted ? 1 : 0);
  // A declined answer still carries an address field, unset, because decode reads one in both
  // cases.
  writeAddress(w, accepted ? devicePublic : net::Address{});
  return out;
}

std::optional<TurnAnswer> TurnAnswer::decode(wire::ByteReader& r) {
  TurnAnswer answer;
  const uint8_t accepted = r.u8();
  answer.devicePublic = readAddress(r);
  // The flag must be exactly 0 or 1; other values are refused rather than taken as true.
  if (!r.ok() || r.remaining() != 0 || accepted > 1) return std::nullopt;
  answer.accepted = accepted == 1;
  // Only an accepted answer needs a usable address, since the permission and channel will point
  // there.
  if (answer.accepted && (!answer.devicePublic.isSet() || answer.devicePublic.isAnyHost()))
    return std::nullopt;
  return answer;
}

bool isTurnDatagram(const net::Address& server, const net::Address& from, std::span<const uint8_t> data) {
  // An unset server means no TURN path, so nothing matches. The sender is compared in full, port
  // included.
  if (!server.isSet() || !(from == server) || data.empty()) return false;
  // The transport's own first byte, 'V' (0x56), lies outside both ranges.
  return data[0] <= 0x01 || (data[0] >= 0x40 && data[0] <= 0x4F);
}

namespace {
turn::TurnClientConfig configFor(const wire::TurnGrant& grant) {
  turn::TurnClientConfig config;
  config.credentials = {grant.username, grant.password};
  // A relayed address the TURN server's own family reaches (an IPv6-only server has no other).
  config.relayedFamily = grant.server.isV6() ? turn::kFamilyIpv6 : turn::kFamilyIpv4;
  return config;
}
}  // namespace

TurnPath::TurnPath(const wire::TurnGrant& grant) : client_(configFor(grant)), server_(grant.server) {}

void TurnPath::start(int64_t nowUs, Outbox& out) {
  turn::TurnOutput produced;
  client_.start(nowUs, produced);
  take(produced, out, nullptr);
}

void TurnPath::addPeer(const net::Address& device, int64_t nowUs, Outbox& out) {
  // The first peer named wins, so a later call changes nothing. An unset address is ignored and
  // leaves the place open for a later one.
  if (peer_.isSet() || !device.isSet()) return;
  peer_ = toTurn(device);
  turn::TurnOutput produced;
  client_.addPeer(peer_, nowUs, produced);
  take(produced, out, nullptr);
}

void TurnPath::onDatagram(std::span<const uint8_t> data, int64_t nowUs, Outbox& out, Delivered& delivered) {
  turn::TurnOutput produced;
  client_.onDatagram(data, nowUs, produced);
  take(produced, out, &delivered);
}

void TurnPath::followPeer(const net::Address& device, int64_t nowUs, Outbox& out) {
  const turn::TransportAddress moved = toTurn(device);
  // Only a new port on the same IP is followed, and only after addPeer has named a peer. The cap
  // limits how many further channels one session can ask for; a move back to an earlier port
  // counts too.
  if (!peer_.isSet() || moved == peer_ || !moved.sameIp(peer_) || peerMoves_ >= kMaxPeerMoves) return;
  ++peerMoves_;
  peer_ = moved;
  turn::TurnOutput produced;
  client_.addPeer(peer_, nowUs, produced);  // the permission covers the IP already
  take(produced, out, nullptr);
}

net::Address TurnPath::peer() const { return fromTurn(peer_); }

void TurnPath::poll(int64_t nowUs, Outbox& out) {
  turn::TurnOutput produced;
  client_.poll(nowUs, produced);
  take(produced, out, nullptr);
}

bool TurnPath::send(std::span<const uint8_t> data, Outbox& out) {
  turn::TurnOutput produced;
  // On false nothing is added to the outbox, so the caller still has the datagram to deal with.
  if (!peer_.isSet() || !client_.sendToPeer(peer_, data, produced)) return false;
  take(produced, out, nullptr);
  return true;
}

void TurnPath::onAnswer(const TurnAnswer& answer, int64_t nowUs, Outbox& out) {
  // A repeated answer has no effect, so a later one cannot turn an acceptance into a refusal.
  if (answered_) return;
  // Set for a refusal too: answered() says that the device replied, not that it agreed.
  answered_ = true;
  if (!answer.accepted) {
    return failed(0, "the device declined the TURN path");
  }
  addPeer(answer.devicePublic, nowUs, out);  // a peer the server named stays the one
}

void TurnPath::release(int64_t nowUs, Outbox& out) {
  const turn::TurnState state = client_.state();
  // Nothing is left to give back in these two states, which also makes a call after the release
  // harmless.
  if (state == turn::TurnState::kReleased || state == turn::TurnState::kFailed) return;
  turn::TurnOutput produced;
  client_.release(nowUs, produced);
  take(produced, out, nullptr);
}

TurnReadiness TurnPath::readiness() const {
  if (!failureText_.empty()) return TurnReadiness::kFailed;
  // The allocation is asked for anew each time, while the other two flags stay set once true, so a
  // path whose client leaves kAllocated stops being ready.
  return allocated() && channelBound_ && answered_ ? TurnReadiness::kReady : TurnReadiness::kPending;
}

net::Address TurnPath::relayed() const {
  return allocated() ? fromTurn(client_.relayedAddress()) : net::Address{};
}

void TurnPath::take(turn::TurnOutput& produced, Outbox& out, Delivered* delivered) {
  for (auto& d : produced.toServer) out.emplace_back(server_, std::move(d));
  // Events come before the peer datagrams, and are handled even when the caller takes no
  // datagrams.
  for (const auto& e : produced.events) {
    switch (e.kind) {
      case turn::TurnEventKind::kFailed:
        failed(e.errorCode, "allocation failed");
        break;
      case turn::TurnEventKind::kPermissionFailed:
        failed(e.errorCode, "permission for the device was refused");
        break;
      case turn::TurnEventKind::kChannelFailed:
        failed(e.errorCode, "channel to the device was refused");
        break;
      case turn::TurnEventKind::kChannelBound:
        // A binding for a port the device has since left does not count.
        if (e.peer == peer_) channelBound_ = true;
        break;
      default:
        break;
    }
    // Adds the server's own words to the failure with the same code, for example "..., error 403
    // (Forbidden)". The search keeps a repeated event from adding them twice.
    if (!failureText_.empty() && failureCode_ == e.errorCode && !e.reason.empty() &&
        failureText_.find(e.reason) == std::string::npos)
      failureText_ += " (" + e.reason + ")";
  }
  // Only onDatagram passes a place for peer datagrams; for the other callers any that were
  // produced are dropped.
  if (!delivered) return;
  for (auto& p : produced.fromPeers) {
    // Only the device's datagrams: the permission covers its IP, any port.
    if (p.peer.sameIp(peer_)) delivered->emplace_back(fromTurn(p.peer), std::move(p.data));
  }
}

void TurnPath::failed(int code, const std::string& what) {
  if (!failureText_.empty()) return;  // the first cause is the one worth telling
  failureCode_ = code;
  // This text is never empty, which lets readiness() use it as the sign of failure even when the
  // code is 0.
  failureText_ = "TURN server " + server_.toString() + ": " + what;
  if (code != 0) failureText_ += ", error " + std::to_string(code);
}

}  // namespace p2p::transport
