// The endpoint's life cycle, its I/O thread and the demultiplexing of what arrives: datagrams
// from the servers go to the viewer set-up or the listener, session datagrams open under their
// session's key or are dropped.
#include "transport/endpoint.h"

#include <algorithm>

#include "transport/endpoint_limits.h"

namespace p2p::transport {

using namespace endpoint_limits;
using wire::MsgType;

// Sessions of all endpoints of this process (viewer and device side), against P2P_MAX_SESSIONS.
std::atomic<int> endpoint_limits::gSessionCount{0};

// The loop starts last: its I/O thread calls back into the endpoint, whose methods use loop_, so
// loop_ must be set by then. A failure of the socket or of the loop returns nullptr before any
// thread runs.
std::shared_ptr<Endpoint> Endpoint::open(uint16_t localPort, std::vector<net::Address> servers) {
  auto socket = net::UdpSocket::open(net::Address{0, localPort});
  if (!socket) return nullptr;
  std::shared_ptr<Endpoint> ep(new Endpoint(std::move(servers)));
  ep->loop_ = net::SocketLoop::create(std::move(socket), *ep, wire::kMaxDatagram);
  if (!ep->loop_) return nullptr;
  ep->loop_->start();
  return ep;
}

std::shared_ptr<Endpoint> Endpoint::openSimulated(const net::Address& self,
                                                  std::vector<net::Address> servers) {
  // loop_ stays null here, so wake() and rebindSocket() do nothing and boundAddressLocked()
  // answers with simulatedAddress_.
  std::shared_ptr<Endpoint> ep(new Endpoint(std::move(servers)));
  ep->simulatedAddress_ = self;
  return ep;
}

Endpoint::Endpoint(std::vector<net::Address> servers)
    : servers_(std::move(servers)), invites_(kInviteMemoryUs, kInviteMemoryCapacity) {
  registrations_.resize(servers_.size());
}

Endpoint::~Endpoint() {
  loop_.reset();  // stops and joins the I/O thread before anything it uses goes
  // Only sessions still held are taken off the process-wide count; forgetLocked has already taken
  // off those it erased.
  gSessionCount -= static_cast<int>(sessions_.size());
  wire::wipe(secret_);
  wire::wipe(inviteKey_);
}

void Endpoint::wake() {
  if (loop_) loop_->wake();
}

net::Address Endpoint::boundAddressLocked() const {
  return loop_ ? loop_->localAddressLocked() : simulatedAddress_;
}

net::Address Endpoint::localAddressToward(const net::Address& server) const {
  net::Address local = boundAddressLocked();
  // A socket bound to every address reports the one it would use toward this server, in its family.
  if (local.isAnyHost()) {
    // The look-up toward the server is needed for the host alone. The port must stay the bound
    // one, since that is where this socket receives.
    const uint16_t port = local.port;
    local = net::localAddressToward(server);
    local.port = port;
  }
  return local;
}

bool Endpoint::isServer(const net::Address& a) const {
  return std::find(servers_.begin(), servers_.end(), a) != servers_.end();
}

wire::Bytes Endpoint::sessionPacket(MsgType type, uint64_t id) {
  wire::Bytes out;
  wire::ByteWriter w(out);
  wire::writeSessionHeader(w, type, id);
  return out;
}

net::Address Endpoint::localAddress() const {
  std::lock_guard lock(mu_);
  return boundAddressLocked();
}

Endpoint::Outbox Endpoint::handleDatagram(const net::Address& from, std::span<const uint8_t> data,
                                          int64_t nowUs) {
  Outbox out;
  std::lock_guard lock(mu_);
  // An oversized datagram is dropped whole and the outbox comes back empty.
  if (data.size() <= wire::kMaxDatagram) handleLocked(from, data, nowUs, out);
  return out;
}

Endpoint::Outbox Endpoint::runTimers(int64_t nowUs) {
  Outbox out;
  std::lock_guard lock(mu_);
  timersLocked(nowUs, out);
  return out;
}

int64_t Endpoint::nextWakeUs(int64_t nowUs) {
  std::lock_guard lock(mu_);
  return nextWakeLocked(nowUs);
}

// The caller needs its own reference to the session: forgetLocked drops the endpoint's, and the
// last one going would destroy s.
void Endpoint::forget(Session& s, int64_t nowUs) {
  std::lock_guard lock(mu_);
  s.open.localClosed = true;
  s.phase = Phase::kEnded;
  forgetLocked(s, nowUs);
}

void Endpoint::rebindSocket() {
  if (loop_) loop_->requestRebind();
}

void Endpoint::serviceLocked(const net::Datagrams& inbox, size_t, int64_t nowUs, Outbox& out) {
  // The whole inbox goes in before the timers run, so an answer that has already arrived counts
  // before a time-out is judged.
  for (const auto& [from, data] : inbox) handleLocked(from, data, nowUs, out);
  timersLocked(nowUs, out);
}

// Takes the earliest timer of the sessions and registrations, capped at 100 * kMs from now. Should
// one timer be due in 30 ms and another in 70, the result is 30 ms ahead. Ended sessions
// contribute nothing. A new timer run from timersLocked needs its due time here too, or it may
// fire as late as the cap.
int64_t Endpoint::nextWakeLocked(int64_t nowUs) {
  int64_t wake = nowUs + 100 * kMs;
  for (const auto& s : sessions_) {
    switch (s->phase) {
      case Phase::kSettingUp:
        if (s->setup) wake = std::min(wake, s->setup->nextWakeUs());
        if (s->role == Role::kDevice)
          wake = std::min({wake, s->invite.direct.nextRoundUs(), s->createdUs + kInviteLifetimeUs});
        wake = std::min(wake, s->route.pathCheck.nextTimerUs());
        break;
      case Phase::kOpen:
        // A held stream must not spin the loop on a send it may not make yet.
        if (s->auth) wake = s->auth->nextWakeUs(wake);
        if (!s->auth || !s->auth->holdsStream()) wake = std::min(wake, s->open.conn->nextWakeUs(nowUs));
        wake = std::min(wake, s->route.pathCheck.nextTimerUs());
        break;
      case Phase::kEnded:
        break;
    }
    if (s->turn && s->phase != Phase::kEnded) {
      wake = std::min(wake, s->turn->nextWakeUs());
      wake = std::min(wake, s->nextTurnOfferUs);
    }
  }
  // Matches timersLocked, which runs registration timers only while listening. Counting them at
  // other times would wake the loop for due times that nothing moves on.
  for (const auto& reg : registrations_) {
    if (listening_) wake = std::min({wake, reg.nextAttemptUs, reg.retryUs});
  }
  return wake;
}

void Endpoint::timersLocked(int64_t nowUs, Outbox& out) {
  if (listening_) registrationTimersLocked(nowUs, out);
  // Iterate over a copy: timers may forget sessions.
  const auto sessions = sessions_;
  for (const auto& s : sessions) {
    turnTimersLocked(*s, nowUs, out);
    // The phase is read after the TURN timers have run, so the branch follows the state they
    // leave. A session that has ended but is still in the copy gets no set-up or open timers.
    if (s->phase == Phase::kOpen) {
      openTimersLocked(*s, nowUs, out);
    } else if (s->phase != Phase::kEnded) {
      if (s->role == Role::kViewer) {
        viewerTimersLocked(*s, nowUs, out);
      } else {
        deviceInviteTimersLocked(*s, nowUs, out);
      }
    }
  }
}

void Endpoint::handleLocked(const net::Address& from, std::span<const uint8_t> data, int64_t nowUs,
                            Outbox& out) {
  // TURN comes first because its datagrams are not in this protocol's format and would fail the
  // header check below.
  if (onTurnDatagramLocked(from, data, nowUs, out)) return;
  wire::ByteReader r(data);
  const auto type = wire::readHeader(r);
  if (!type) return;
  if (!wire::isSessionType(*type)) {
    if (isServer(from)) handleServerLocked(from, *type, r, data, nowUs, out);
    return;
  }
  // The id travels in clear because it selects the session, and with it the key that opens the
  // rest. A datagram too short to hold it is dropped.
  const uint64_t id = r.u64();
  if (!r.ok()) return;
  const auto it = byId_.find(id);
  if (it == byId_.end()) return onUnknownSessionLocked(from, id, *type, data, nowUs, out);
  Session& s = *it->second;
  if (s.phase == Phase::kEnded || s.silenced || !s.cipher) return;
  // A stranger's datagram, a forgery or a replay ends here, before it can touch anything.
  if (!s.cipher->open(data, &openBuffer_)) return;
  ++s.authenticDatagrams;
  if (s.auth) s.auth->heardUnderNewKey();
  if (s.setup) s.setup->onAuthentic();
  s.invite.direct.onAuthentic();
  // Runs once per device session, on its first authentic datagram, so the test has to come before
  // peerHeard is set.
  if (!s.invite.peerHeard && s.role == Role::kDevice) invites_.markUsed(s.id);
  s.invite.peerHeard = true;
  // The reader works on the shared openBuffer_, which opening another datagram overwrites.
  // Handlers must be done with the body, or have copied what they keep, before that happens.
  wire::ByteReader body(openBuffer_);
  handleSessionLocked(s, from, *type, body, s.cipher->lastWasNewest(), data.size(), nowUs, out);
}

void Endpoint::onUnknownSessionLocked(const net::Address& from, uint64_t id, MsgType type,
                                      std::span<const uint8_t> raw, int64_t nowUs, Outbox& out) {
  // Authentic data for a session this side has forgotten: tell the peer so it stops at once.
  if (type != MsgType::kData && type != MsgType::kAck) return;
  // Expired entries stay in closed_ until forgetLocked next purges them, so the expiry is checked
  // here as well.
  const auto it = closed_.find(id);
  if (it == closed_.end() || nowUs >= it->second.expiresUs) return;
  Closed& c = it->second;
  // The interval is tested first, which spares the decryption while a reply is not due.
  // lastReplyUs moves only after the datagram has opened, so one that fails to open does not delay
  // the CLOSE for one that does.
  if (nowUs - c.lastReplyUs < kClosedReplyIntervalUs || !c.cipher->open(raw, &openBuffer_)) return;
  c.lastReplyUs = nowUs;
  out.emplace_back(from, c.cipher->seal(sessionPacket(MsgType::kClose, id)));
}

void Endpoint::sendLocked(Session& s, const net::Address& to, MsgType type, Outbox& out) {
  sendLocked(s, to, sessionPacket(type, s.id), out);
}

void Endpoint::sendLocked(Session& s, const net::Address& to, const wire::Bytes& plain, Outbox& out) {
  // Needs the session's cipher, which forgetLocked moves away for sessions that were open.
  // Anything meant for the peer has to be sealed before the session is forgotten.
  wire::Bytes sealed = s.cipher->seal(plain);
  // The viewer's TURN path: the sealed datagram goes unchanged inside ChannelData.
  if (s.turn && s.turnRelayed.isSet() && to == s.turnRelayed) {
    s.turn->send(sealed, out);
    return;
  }
  out.emplace_back(to, std::move(sealed));
}

// Both early returns come before conn->produce(), so the stream engine does not count as sent what
// never left. The data stays queued there for a later call. The session must be open, as conn is
// used directly.
void Endpoint::produceLocked(Session& s, int64_t nowUs, Outbox& out) {
  if (!s.route.pathProven) return;              // only the answer and the challenge go to an unproven address
  if (s.auth && s.auth->holdsStream()) return;  // nothing under the key being replaced
  std::vector<wire::Bytes> packets;
  s.open.conn->produce(nowUs, packets);
  for (const auto& p : packets) sendLocked(s, s.route.path, p, out);
}

// The reader r already stands after the header, while raw is the whole datagram for handlers that
// need it from the start. Types not listed are ignored.
void Endpoint::handleServerLocked(const net::Address& from, MsgType type, wire::ByteReader& r,
                                  std::span<const uint8_t> raw, int64_t nowUs, Outbox& out) {
  switch (type) {
    case MsgType::kLookupReply:
      onLookupReply(from, raw, nowUs, out);
      break;
    case MsgType::kInvite:
      onInvite(from, raw, nowUs);
      break;
    case MsgType::kRegChallenge:
    case MsgType::kRegAck:
      onRegistrationMessage(from, type, r, raw, nowUs, out);
      break;
    case MsgType::kRelayChallenge:
      onRelayChallenge(from, r, nowUs, out);
      break;
    default:
      break;
  }
}

// Keeps gSessionCount in step with sessions_: the increment is balanced by the erase in
// forgetLocked or by the destructor.
void Endpoint::addSessionLocked(const std::shared_ptr<Session>& s) {
  sessions_.push_back(s);
  ++gSessionCount;
}

void Endpoint::forgetLocked(Session& s, int64_t nowUs) {
  if (s.role == Role::kDevice && s.id != 0) invites_.ended(s.id, nowUs);
  if (s.id != 0) {
    const auto it = byId_.find(s.id);
    // The entry is removed only if it still points to this session; another session stored under
    // the same id keeps its place.
    if (it != byId_.end() && it->second.get() == &s) byId_.erase(it);
  }
  // Only a session that got as far as a stream engine is remembered. Moving the cipher out also
  // means a second call skips this block and leaves the stored entry alone.
  if (s.open.conn && s.cipher) {
    std::erase_if(closed_, [&](const auto& entry) { return nowUs >= entry.second.expiresUs; });
    // Reached after the expired entries are gone. The map is ordered by id, so the entry given up
    // is the one with the lowest id, not the oldest.
    if (closed_.size() >= kMaxClosedMemory) closed_.erase(closed_.begin());
    // The last reply time starts at 0 so that the first late datagram need not wait out the reply
    // interval.
    closed_[s.id] = Closed{std::move(s.cipher), nowUs + kClosedMemoryUs, 0};
  }
  releaseTurnLocked(s, nowUs);
  s.setup.reset();  // its look-up key goes now
  wire::wipe(s.route.relayKey);
  // This stays the last step because sessions_ may hold the last reference to s. Subtracting the
  // number actually erased, 1 or 0, keeps the count right if the session was already gone.
  gSessionCount -= static_cast<int>(std::erase_if(sessions_, [&](const auto& p) { return p.get() == &s; }));
}

}  // namespace p2p::transport
