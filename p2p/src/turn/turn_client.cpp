/*
 * Runs the client side of a TURN allocation as a state machine that does no I/O: callers pass in
 * the time and the datagrams, and results are appended to a TurnOutput. A request is built by
 * request(), kept in pending_ and sent by transmit(). From there onResponse() takes it out and
 * passes it to onSuccess() or onError(), or poll() resends it and finally hands it to fail(). The
 * entries in permissions_ and channels_ carry their own refresh times, which poll() acts on and
 * nextWakeUs() reports. Peers added before the allocation exists wait in waiting_ until
 * onAllocated() binds them.
 */
#include "turn/turn_client.h"

#include <openssl/rand.h>

#include <algorithm>

namespace p2p::turn {
namespace {

// Means "nothing scheduled"; being the largest value, it loses to any real time in the std::min
// chain of nextWakeUs().
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// When something that lives `lifeUs` from `nowUs` is refreshed.
int64_t refreshTime(int64_t nowUs, int64_t lifeUs) {
  lifeUs = std::max(lifeUs, kShortestLifetimeUs);  // a near-zero grant must not draw a refresh storm
  // A grant of 600 s is refreshed after 540 s, the full margin before it lapses. A grant of 4 s is
  // first raised to 10 s, where half the life is less than the margin, so the refresh comes after
  // 5 s.
  return nowUs + lifeUs - std::min(kRefreshMarginUs, lifeUs / 2);
}

// Permissions are held per IP, so the port is zeroed. The same zero-port form goes into the
// request, which lets pendingFor() match the two with a plain comparison.
TransportAddress ipOnly(const TransportAddress& a) {
  TransportAddress ip = a;
  ip.port = 0;
  return ip;
}

TransactionId freshId() {
  TransactionId id{};
  // Fails only when OpenSSL cannot seed from the OS; the id then stays zero (still answered).
  (void)RAND_bytes(id.data(), static_cast<int>(id.size()));
  return id;
}

Method methodOf(int kind) {
  // Indexed by the numeric value of TurnClient::Kind without a range check, so the order here must
  // stay that of the enum; a new Kind needs its entry in the same place.
  static constexpr Method kMethods[] = {Method::kAllocate, Method::kRefresh, Method::kCreatePermission,
                                        Method::kChannelBind};
  return kMethods[kind];
}

}  // namespace

TurnClient::TurnClient(TurnClientConfig config) : config_(std::move(config)) {}

void TurnClient::start(int64_t nowUs, TurnOutput& out) {
  // A second call, or one after failure or release, does nothing: no path in this class leads back
  // to kIdle.
  if (state_ != TurnState::kIdle) return;
  state_ = TurnState::kAllocating;
  request(Kind::kAllocate, {}, config_.lifetimeSeconds, false, nowUs, out);
}

// ---- requests and retransmission

void TurnClient::request(Kind kind, const TransportAddress& peer, uint32_t lifetime, bool staleRetried,
                         int64_t nowUs, TurnOutput& out) {
  Transaction t;
  t.id = freshId();
  t.kind = kind;
  t.peer = peer;
  t.lifetime = lifetime;
  t.staleRetried = staleRetried;
  // Recorded per request because key_ can appear while an unsigned request is in flight.
  // onResponse() and onError() need to know how this one was sent, not what would be done now.
  t.isSigned = key_.has_value();
  MessageBuilder b(methodOf(static_cast<int>(kind)), MessageClass::kRequest, t.id);
  switch (kind) {
    case Kind::kAllocate:
      b.addRequestedTransport(kTransportUdp).addU32(attr::kLifetime, lifetime);
      if (config_.relayedFamily == kFamilyIpv6) b.addRequestedAddressFamily(kFamilyIpv6);
      break;
    case Kind::kRefresh:
      b.addU32(attr::kLifetime, lifetime);
      break;
    case Kind::kPermission:
      b.addXorAddress(attr::kXorPeerAddress, peer);
      break;
    case Kind::kChannelBind:
      // channelFor() is dereferenced unchecked, so the channel must already be in channels_ when
      // its bind is requested. bindPeer() adds it first, and entries are not removed afterwards.
      b.addChannelNumber(channelFor(peer)->number).addXorAddress(attr::kXorPeerAddress, peer);
      break;
  }
  if (!config_.software.empty()) b.addString(attr::kSoftware, config_.software);
  // Order matters here: MESSAGE-INTEGRITY covers the attributes before it, so username, realm and
  // nonce come first, and FINGERPRINT has to be the last attribute of a STUN message.
  if (key_) {
    b.addString(attr::kUsername, config_.credentials.username)
        .addString(attr::kRealm, realm_)
        .addString(attr::kNonce, nonce_)
        .addIntegrity(*key_);
  }
  // The finished bytes are kept so that a retransmission repeats the same datagram with the same
  // id, and an answer to any of the copies matches.
  t.datagram = b.addFingerprint().finish();
  t.rtoUs = config_.initialRtoUs;
  // May reallocate pending_, so no caller may hold an iterator or reference into it across
  // request().
  pending_.push_back(std::move(t));
  transmit(pending_.back(), nowUs, out);
}

void TurnClient::transmit(Transaction& t, int64_t nowUs, TurnOutput& out) {
  out.toServer.push_back(t.datagram);
  ++t.sends;
  // With the defaults (500 ms, 7 sends, factor 16) the sends fall at 0, 0.5, 1.5, 3.5, 7.5, 15.5
  // and 31.5 s if poll() is on time. The seventh takes the other branch and waits 16 * 0.5 = 8 s,
  // so the request is given up at 39.5 s.
  if (t.sends < config_.maxSends) {
    t.nextUs = nowUs + t.rtoUs;
    t.rtoUs *= 2;
  } else {
    t.nextUs = nowUs + config_.lastWaitFactor * config_.initialRtoUs;
  }
}

void TurnClient::poll(int64_t nowUs, TurnOutput& out) {
  // Expired requests are moved out before fail() sees them, because fail() may clear pending_ and
  // would invalidate the iterator of this loop.
  std::vector<Transaction> expired;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->nextUs > nowUs) {
      ++it;
    } else if (it->sends < config_.maxSends) {
      transmit(*it, nowUs, out);
      ++it;
    } else {
      expired.push_back(std::move(*it));
      it = pending_.erase(it);
    }
  }
  for (const auto& t : expired) fail(t, 0, "no answer from the TURN server", out);
  // Tested after the give-ups, since a lost Refresh has just set kFailed. The loop above runs in
  // other states too, which keeps the Allocate and the releasing Refresh retransmitted.
  if (state_ != TurnState::kAllocated) return;
  // The due time stays in the past until an answer moves it, so the pendingFor() test is what
  // stops each poll() from sending another Refresh. The two loops below rely on the same test.
  if (nowUs >= refreshUs_ && !pendingFor(Kind::kRefresh, {})) {
    request(Kind::kRefresh, {}, config_.lifetimeSeconds, false, nowUs, out);
  }
  // request() adds to pending_ but leaves permissions_ and channels_ alone, so p and c stay valid
  // while these loops send.
  for (const auto& p : permissions_) {
    if (p.installed && nowUs >= p.refreshUs && !pendingFor(Kind::kPermission, p.ip)) {
      request(Kind::kPermission, p.ip, 0, false, nowUs, out);
    }
  }
  for (const auto& c : channels_) {
    if (c.bound && nowUs >= c.refreshUs && !pendingFor(Kind::kChannelBind, c.peer)) {
      request(Kind::kChannelBind, c.peer, 0, false, nowUs, out);
    }
  }
}

int64_t TurnClient::nextWakeUs() const {
  int64_t next = kNever;
  for (const auto& t : pending_) next = std::min(next, t.nextUs);
  if (state_ != TurnState::kAllocated) return next;
  // These conditions mirror those in poll() and must change together with them. Counting a refresh
  // that is already in flight would return a time in the past, and an owner sleeping until then
  // would spin; its retransmission time is already counted through pending_.
  if (!pendingFor(Kind::kRefresh, {})) next = std::min(next, refreshUs_);
  for (const auto& p : permissions_) {
    if (p.installed && !pendingFor(Kind::kPermission, p.ip)) next = std::min(next, p.refreshUs);
  }
  for (const auto& c : channels_) {
    if (c.bound && !pendingFor(Kind::kChannelBind, c.peer)) next = std::min(next, c.refreshUs);
  }
  return next;
}

// `peer` must have the form request() was given: empty for the allocation, port 0 for a
// permission, the full address for a channel.
bool TurnClient::pendingFor(Kind kind, const TransportAddress& peer) const {
  return std::any_of(pending_.begin(), pending_.end(),
                     [&](const Transaction& t) { return t.kind == kind && t.peer == peer; });
}

// ---- what comes from the server

void TurnClient::onDatagram(std::span<const uint8_t> datagram, int64_t nowUs, TurnOutput& out) {
  if (looksLikeChannelData(datagram)) {
    onChannelData(datagram, out);
    return;
  }
  const auto m = parseStun(datagram);
  if (!m) return;
  // Requests are the one class left over, and they are dropped: this client answers nothing.
  if (m->cls == MessageClass::kIndication) {
    onIndication(*m, out);
  } else if (m->cls == MessageClass::kSuccess || m->cls == MessageClass::kError) {
    onResponse(*m, nowUs, out);
  }
}

void TurnClient::onResponse(const StunMessage& m, int64_t nowUs, TurnOutput& out) {
  const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Transaction& t) {
    return t.id == m.id && m.method == static_cast<uint16_t>(methodOf(static_cast<int>(t.kind)));
  });
  // Ignoring a message here leaves any matching request in pending_, so it goes on being
  // retransmitted until a usable answer or the last wait.
  if (it == pending_.end() || !m.unknownRequired.empty()) return;
  const auto error = m.errorCode();
  if (m.cls == MessageClass::kError && !error) return;
  if (it->isSigned) {
    // A signed request's answer must be signed too, except the two errors that say our
    // signature could not be checked (and so cannot carry one the server made with our key).
    const bool unsignedAllowed = error && (error->code == 401 || error->code == 438);
    // Integrity that is present must verify, even on a 401 or 438; if it is absent, just those two
    // codes pass. key_ is set here because a signed request was built with it and it is never
    // reset.
    if (m.integrityOffset != 0 ? !m.integrityValid(*key_) : !unsignedAllowed) return;
  }
  // Moved out and erased before the handlers run: a retry appends to pending_ and a failure clears
  // it, and either would leave a reference into the vector dangling.
  const Transaction t = std::move(*it);
  pending_.erase(it);
  if (error) {
    onError(t, *error, m, nowUs, out);
  } else {
    onSuccess(t, m, nowUs, out);
  }
}

void TurnClient::onSuccess(const Transaction& t, const StunMessage& m, int64_t nowUs, TurnOutput& out) {
  switch (t.kind) {
    case Kind::kAllocate:
      onAllocated(m, nowUs, out);
      break;
    case Kind::kRefresh:
      // Lifetime 0 marks the Refresh sent by release(). The client is already kReleased by then,
      // so this test must come before the one for kAllocated.
      if (t.lifetime == 0) {
        out.events.push_back({TurnEventKind::kReleased, {}, 0, {}});
      } else if (state_ == TurnState::kAllocated) {
        // Widened before the multiplication, because in 32 bits anything over 4294 s would wrap.
        // Without a LIFETIME in the answer, the time asked for counts as granted.
        const int64_t life = int64_t{m.u32(attr::kLifetime).value_or(t.lifetime)} * 1'000'000;
        refreshUs_ = refreshTime(nowUs, life);
        out.events.push_back({TurnEventKind::kRefreshed, {}, 0, {}});
      }
      break;
    case Kind::kPermission:
      if (Permission* p = permissionFor(t.peer)) {
        // The event is raised when the flag goes up, so later refreshes just move refreshUs. Its
        // peer has port 0, as the request was made for the bare IP.
        if (!p->installed) out.events.push_back({TurnEventKind::kPermissionInstalled, t.peer, 0, {}});
        p->installed = true;
        p->refreshUs = refreshTime(nowUs, kPermissionLifetimeUs);
      }
      break;
    case Kind::kChannelBind:
      if (Channel* c = channelFor(t.peer)) {
        if (!c->bound) out.events.push_back({TurnEventKind::kChannelBound, t.peer, 0, {}});
        c->bound = true;
        c->refreshUs = refreshTime(nowUs, kChannelLifetimeUs);
      }
      break;
  }
}

void TurnClient::onAllocated(const StunMessage& m, int64_t nowUs, TurnOutput& out) {
  const auto relayed = m.xorAddress(attr::kXorRelayedAddress);
  if (state_ != TurnState::kAllocating) return;
  if (!relayed) {
    // A default Transaction has kind kAllocate, which steers fail() to the branch that ends the
    // whole client.
    fail({}, 0, "allocation answered without a relayed address", out);
    return;
  }
  relayed_ = *relayed;
  // The mapped address is optional: without it the allocation still stands and mappedAddress()
  // returns an unset address.
  mapped_ = m.xorAddress(attr::kXorMappedAddress).value_or(TransportAddress{});
  state_ = TurnState::kAllocated;
  refreshUs_ =
      refreshTime(nowUs, int64_t{m.u32(attr::kLifetime).value_or(config_.lifetimeSeconds)} * 1'000'000);
  out.events.push_back({TurnEventKind::kAllocated, relayed_, 0, {}});
  const auto waiting = std::move(waiting_);
  waiting_.clear();
  for (const auto& peer : waiting) bindPeer(peer, nowUs, out);
}

void TurnClient::onError(const Transaction& t, const ErrorCode& error, const StunMessage& m, int64_t nowUs,
                         TurnOutput& out) {
  const auto realm = m.text(attr::kRealm);
  const auto nonce = m.text(attr::kNonce);
  // Limited to unsigned requests, so a 401 to a signed one, as with a wrong password, goes on to
  // fail() instead of looping. realm_, nonce_ and key_ must be set before request(), which signs
  // with them.
  if (error.code == 401 && !t.isSigned && realm && nonce) {
    // The challenge: sign from now on with the realm's key.
    realm_ = *realm;
    nonce_ = *nonce;
    key_ = longTermKey(config_.credentials.username, realm_, config_.credentials.password);
    request(t.kind, t.peer, t.lifetime, t.staleRetried, nowUs, out);
    return;
  }
  if (error.code == 401 && !t.isSigned && key_) {
    // Signed meanwhile by another request's challenge: try again signed.
    request(t.kind, t.peer, t.lifetime, t.staleRetried, nowUs, out);
    return;
  }
  // The retry carries staleRetried, so a second 438 to it ends in fail(), while later requests
  // start with the flag clear. The key is derived again because the answer may name another realm,
  // which is part of the key.
  if (error.code == 438 && !t.staleRetried && nonce) {
    nonce_ = *nonce;
    if (realm) realm_ = *realm;
    key_ = longTermKey(config_.credentials.username, realm_, config_.credentials.password);
    request(t.kind, t.peer, t.lifetime, true, nowUs, out);
    return;
  }
  fail(t, error.code, error.reason, out);
}

void TurnClient::fail(const Transaction& t, int code, const std::string& reason, TurnOutput& out) {
  switch (t.kind) {
    case Kind::kAllocate:
    case Kind::kRefresh:
      // A release that is refused or never answered is still reported as kReleased, with the error
      // code, since the client has already let go of the allocation.
      if (t.kind == Kind::kRefresh && t.lifetime == 0) {
        out.events.push_back({TurnEventKind::kReleased, {}, code, reason});
        return;
      }
      // Ensures a single kFailed event, and keeps a released client from turning into a failed
      // one.
      if (state_ == TurnState::kFailed || state_ == TurnState::kReleased) return;
      state_ = TurnState::kFailed;
      pending_.clear();
      out.events.push_back({TurnEventKind::kFailed, {}, code, reason});
      return;
    case Kind::kPermission:
      // Clearing the flag also ends the refreshes, as poll() and nextWakeUs() skip entries that
      // are not installed. For a channel it also sends sendToPeer() back to Send indications.
      if (Permission* p = permissionFor(t.peer)) p->installed = false;
      out.events.push_back({TurnEventKind::kPermissionFailed, t.peer, code, reason});
      return;
    case Kind::kChannelBind:
      if (Channel* c = channelFor(t.peer)) c->bound = false;
      out.events.push_back({TurnEventKind::kChannelFailed, t.peer, code, reason});
      return;
  }
}

void TurnClient::onIndication(const StunMessage& m, TurnOutput& out) {
  if (!m.is(Method::kData, MessageClass::kIndication) || !m.unknownRequired.empty()) return;
  const auto peer = m.xorAddress(attr::kXorPeerAddress);
  const auto data = m.find(attr::kData);
  // Indications match no request, so the permission entry is the filter. It is compared by IP, so
  // data from another port of a permitted host is delivered with that port in `peer`.
  if (!peer || !data || !permissionFor(*peer)) return;
  out.fromPeers.push_back({*peer, wire::Bytes(data->begin(), data->end())});
}

void TurnClient::onChannelData(std::span<const uint8_t> datagram, TurnOutput& out) {
  const auto frame = parseChannelData(datagram);
  if (!frame) return;
  for (const auto& c : channels_) {
    if (c.number == frame->channel) {  // the server may use it before its answer reaches us
      out.fromPeers.push_back({c.peer, wire::Bytes(frame->data.begin(), frame->data.end())});
      return;
    }
  }
}

// ---- peers

void TurnClient::addPeer(const TransportAddress& peer, int64_t nowUs, TurnOutput& out) {
  if (!peer.isSet() || channelFor(peer) ||
      std::find(waiting_.begin(), waiting_.end(), peer) != waiting_.end()) {
    return;
  }
  if (state_ == TurnState::kAllocated) {
    bindPeer(peer, nowUs, out);
  } else if (state_ == TurnState::kIdle || state_ == TurnState::kAllocating) {
    waiting_.push_back(peer);
  }
}

void TurnClient::bindPeer(const TransportAddress& peer, int64_t nowUs, TurnOutput& out) {
  // Numbers run from kFirstChannel to kLastChannel inclusive. When size() equals their difference
  // one number is left; beyond that the peer is ignored without an event, and sendToPeer() returns
  // false for it.
  if (channels_.size() > kLastChannel - kFirstChannel) return;
  // Two peers on one host share a permission, so the second sends just its ChannelBind.
  if (!permissionFor(peer)) {
    permissions_.push_back({ipOnly(peer), false, 0});
    request(Kind::kPermission, ipOnly(peer), 0, false, nowUs, out);
  }
  // The number follows from the position: the first peer gets kFirstChannel, the third
  // kFirstChannel + 2. This stays unique because channels are never erased; removing one would
  // need another way to pick numbers.
  channels_.push_back({peer, static_cast<uint16_t>(kFirstChannel + channels_.size()), false, 0});
  request(Kind::kChannelBind, peer, 0, false, nowUs, out);
}

bool TurnClient::sendToPeer(const TransportAddress& peer, std::span<const uint8_t> data, TurnOutput& out) {
  const Channel* c = channelFor(peer);
  if (state_ != TurnState::kAllocated || !c || data.size() > kMaxPeerDatagram) return false;
  if (c->bound) {
    out.toServer.push_back(encodeChannelData(c->number, data));
  } else {
    // An indication gets no answer, so it bypasses pending_ and is not retransmitted; a lost one
    // is lost like any UDP datagram.
    out.toServer.push_back(MessageBuilder(Method::kSend, MessageClass::kIndication, freshId())
                               .addXorAddress(attr::kXorPeerAddress, peer)
                               .add(attr::kData, data)
                               .addFingerprint()
                               .finish());
  }
  return true;
}

void TurnClient::release(int64_t nowUs, TurnOutput& out) {
  const bool allocated = state_ == TurnState::kAllocated;
  // Drops requests in flight, so their late answers match nothing and cannot raise events after
  // the release.
  pending_.clear();
  state_ = TurnState::kReleased;
  // Without an allocation there is nothing to give back: no request goes out and no kReleased
  // event follows.
  if (allocated) request(Kind::kRefresh, {}, 0, false, nowUs, out);
}

std::optional<uint16_t> TurnClient::boundChannel(const TransportAddress& peer) const {
  const Channel* c = channelFor(peer);
  if (!c || !c->bound) return std::nullopt;
  return c->number;
}

// The pointer goes into the vector and is invalid after the next push_back, so use it at once.
TurnClient::Permission* TurnClient::permissionFor(const TransportAddress& peer) {
  for (auto& p : permissions_) {
    if (p.ip.sameIp(peer)) return &p;
  }
  return nullptr;
}

TurnClient::Channel* TurnClient::channelFor(const TransportAddress& peer) {
  for (auto& c : channels_) {
    if (c.peer == peer) return &c;
  }
  return nullptr;
}

const TurnClient::Channel* TurnClient::channelFor(const TransportAddress& peer) const {
  // The cast is sound because the non-const overload changes nothing; the result is const again on
  // return.
  return const_cast<TurnClient*>(this)->channelFor(peer);
}

}  // namespace p2p::turn
