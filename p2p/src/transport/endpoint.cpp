#include "transport/endpoint.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "p2p/p2p_api.h"
#include "transport/eviction.h"
#include "transport/server_key.h"

namespace p2p::transport {
namespace {

using wire::MsgType;

constexpr int64_t kMs = 1000;
constexpr int64_t kLookupRetryUs = 250 * kMs;
constexpr int64_t kLookupGiveUpUs = 3000 * kMs;
constexpr int64_t kProbeIntervalUs = 50 * kMs;
constexpr int64_t kHelloIntervalUs = 100 * kMs;
constexpr int64_t kDirectHelloGiveUpUs = 1000 * kMs;
constexpr int64_t kRelayHelloGiveUpUs = 3000 * kMs;
constexpr int64_t kConnectGuardUs = (P2P_CONNECT_TIMEOUT_MS - 300) * kMs;
constexpr int64_t kInviteLifetimeUs = 10000 * kMs;
constexpr int64_t kRegisterRetryUs = 250 * kMs;
constexpr int64_t kRegisterRefreshUs = 5000 * kMs;
constexpr int64_t kFirstRegisterWaitMs = 3000;
constexpr int64_t kCloseFlushUs = 1000 * kMs;
constexpr int64_t kWithdrawWaitMs = 500;
constexpr int kCloseRepeats = 3;
constexpr size_t kMaxBatch = 256;
// Probe rounds toward addresses nothing authentic has come from: the viewer's direct attempt.
constexpr int kMaxUnansweredProbeRounds = P2P_DIRECT_ATTEMPT_MS / 50;
// Sessions a listener holds before the application accepts them (invited, opening, unaccepted).
constexpr size_t kMaxPendingSessions = 32;
// ... of them at most this many for one viewer IPv4 address (relay-only Invites name none).
constexpr size_t kMaxPendingSessionsPerViewer = 4;
// Invited session ids are refused again this long after their Invite or their end; at most this
// many are remembered (more Invites in that time are refused).
constexpr int64_t kInviteMemoryUs = 30000 * kMs;
constexpr size_t kInviteMemoryCapacity = 16384;
constexpr size_t kRecentCookies = 3;
constexpr int kUnverifiedRefusalsToGiveUp = 2;
constexpr int64_t kClosedMemoryUs = 15000 * kMs;
constexpr size_t kMaxClosedMemory = 64;
constexpr int64_t kClosedReplyIntervalUs = 100 * kMs;
// A viewer's Hello carries this much padding: a device that must first prove the address it came
// from (one the server did not name) sends there its HelloAck and challenges, repeated while the
// answer is overdue, within three times what came from there.
constexpr size_t kHelloPadding = 64;
constexpr size_t kHelloAckBytes = wire::kSessionHeaderSize + wire::kSealOverhead;
// A relay challenge draws at most one answer per session this often.
constexpr int64_t kRebindAnswerIntervalUs = 20 * kMs;

// Sessions of all endpoints of this process (viewer and device side), against P2P_MAX_SESSIONS.
std::atomic<int> gSessionCount{0};

int64_t nowUs() { return net::monotonicMicros(); }

void putU16Le(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void putU32Le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void putU16Be(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void putU32Be(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint64_t randomU64() {
  uint64_t v = 0;
  randombytes_buf(&v, sizeof v);
  return v;
}

}  // namespace

// ---- life cycle ----------------------------------------------------------------------------

std::shared_ptr<Endpoint> Endpoint::open(uint16_t localPort, std::vector<net::Address> servers) {
  auto socket = net::UdpSocket::open(net::Address{0, localPort});
  auto waker = net::UdpSocket::open(net::Address{net::kLoopback, 0});
  if (!socket || !waker) return nullptr;
  std::shared_ptr<Endpoint> ep(new Endpoint(std::move(socket), std::move(waker), std::move(servers)));
  ep->thread_ = std::thread([raw = ep.get()] { raw->run(); });
  return ep;
}

std::shared_ptr<Endpoint> Endpoint::openSimulated(const net::Address& self,
                                                  std::vector<net::Address> servers) {
  std::shared_ptr<Endpoint> ep(new Endpoint(nullptr, nullptr, std::move(servers)));
  ep->simulatedAddress_ = self;
  return ep;
}

Endpoint::Endpoint(std::unique_ptr<net::UdpSocket> socket, std::unique_ptr<net::UdpSocket> waker,
                   std::vector<net::Address> servers)
    : socket_(std::move(socket)),
      waker_(std::move(waker)),
      servers_(std::move(servers)),
      invites_(kInviteMemoryUs, kInviteMemoryCapacity) {
  registrations_.resize(servers_.size());
}

Endpoint::~Endpoint() {
  stop_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  gSessionCount -= static_cast<int>(sessions_.size());
  wire::wipe(secret_);
  wire::wipe(inviteKey_);
}

void Endpoint::wake() {
  if (!waker_ || wakePending_.exchange(true)) return;
  const uint8_t byte = 0;
  waker_->sendTo(waker_->localAddress(), &byte, 1);
}

net::Address Endpoint::boundAddressLocked() const {
  return socket_ ? socket_->localAddress() : simulatedAddress_;
}

net::Address Endpoint::localAddressToward(const net::Address& server) const {
  net::Address local = boundAddressLocked();
  if (local.ip == 0) local.ip = net::localIpToward(server);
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

// ---- I/O thread ----------------------------------------------------------------------------

net::Address Endpoint::localAddress() const {
  std::lock_guard lock(mu_);
  return boundAddressLocked();
}

Endpoint::Outbox Endpoint::handleDatagram(const net::Address& from, std::span<const uint8_t> data,
                                          int64_t nowUs) {
  Outbox out;
  std::lock_guard lock(mu_);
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

bool Endpoint::listenAccepted() const {
  std::lock_guard lock(mu_);
  return std::any_of(registrations_.begin(), registrations_.end(), [](auto& r) { return r.accepted; });
}

std::shared_ptr<Session> Endpoint::popAccepted() {
  std::lock_guard lock(mu_);
  if (acceptQueue_.empty()) return nullptr;
  auto s = acceptQueue_.front();
  acceptQueue_.pop_front();
  return s;
}

void Endpoint::forget(Session& s, int64_t nowUs) {
  std::lock_guard lock(mu_);
  s.localClosed = true;
  s.phase = Phase::kEnded;
  forgetLocked(s, nowUs);
}

void Endpoint::rebindSocket() {
  rebindRequested_ = true;
  wake();
}

void Endpoint::run() {
  std::vector<std::pair<net::Address, wire::Bytes>> inbox;
  Outbox out;
  wire::Bytes buffer(wire::kMaxDatagram + 1);
  while (!stop_) {
    if (rebindRequested_.exchange(false)) {
      if (auto fresh = net::UdpSocket::open(net::Address{0, 0})) {
        std::lock_guard lock(mu_);
        socket_.swap(fresh);
      }
    }
    net::UdpSocket* const sockets[] = {socket_.get(), waker_.get()};
    int64_t now = nowUs();
    int64_t wake;
    {
      std::lock_guard lock(mu_);
      wake = nextWakeLocked(now);
    }
    const uint32_t ready = net::waitReadable(sockets, std::max<int64_t>(0, wake - now));
    if (ready & 2) {
      wakePending_ = false;
      net::Address from;
      while (waker_->recvFrom(buffer.data(), buffer.size(), &from) >= 0) {
      }
    }
    inbox.clear();
    if (ready & 1) {
      net::Address from;
      int n;
      while (inbox.size() < kMaxBatch && (n = socket_->recvFrom(buffer.data(), buffer.size(), &from)) >= 0) {
        // Longer than any datagram of ours: dropped whole, never handled cut short.
        if (static_cast<size_t>(n) <= wire::kMaxDatagram)
          inbox.emplace_back(from, wire::Bytes(buffer.begin(), buffer.begin() + n));
      }
    }
    out.clear();
    {
      std::lock_guard lock(mu_);
      now = nowUs();
      for (const auto& [from, data] : inbox) handleLocked(from, data, now, out);
      timersLocked(now, out);
    }
    for (const auto& [to, data] : out) socket_->sendTo(to, data.data(), data.size());
  }
}

int64_t Endpoint::nextWakeLocked(int64_t nowUs) {
  int64_t wake = nowUs + 100 * kMs;
  for (const auto& s : sessions_) {
    switch (s->phase) {
      case Phase::kLookup:
      case Phase::kProbing:
      case Phase::kHello:
        wake = std::min({wake, s->nextProbeUs, s->nextLookupUs});
        break;
      case Phase::kOpen:
        wake = std::min({wake, s->conn->nextWakeUs(nowUs), s->pathCheck.nextTimerUs()});
        break;
      case Phase::kEnded:
        break;
    }
  }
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

// ---- incoming datagrams --------------------------------------------------------------------

void Endpoint::handleLocked(const net::Address& from, std::span<const uint8_t> data, int64_t nowUs,
                            Outbox& out) {
  wire::ByteReader r(data);
  const auto type = wire::readHeader(r);
  if (!type) return;
  if (!wire::isSessionType(*type)) {
    if (isServer(from)) handleServerLocked(from, *type, r, data, nowUs, out);
    return;
  }
  const uint64_t id = r.u64();
  if (!r.ok()) return;
  const auto it = byId_.find(id);
  if (it == byId_.end()) return onUnknownSessionLocked(from, id, *type, data, nowUs, out);
  Session& s = *it->second;
  if (s.phase == Phase::kEnded || s.silenced || !s.cipher) return;
  // A stranger's datagram, a forgery or a replay ends here, before it can touch anything.
  if (!s.cipher->open(data, &openBuffer_)) return;
  s.unansweredProbeRounds = 0;
  s.peerHeard = true;
  wire::ByteReader body(openBuffer_);
  handleSessionLocked(s, from, *type, body, s.cipher->lastWasNewest(), data.size(), nowUs, out);
}

void Endpoint::onUnknownSessionLocked(const net::Address& from, uint64_t id, MsgType type,
                                      std::span<const uint8_t> raw, int64_t nowUs, Outbox& out) {
  // Authentic data for a session this side has forgotten: tell the peer so it stops at once.
  if (type != MsgType::kData && type != MsgType::kAck) return;
  const auto it = closed_.find(id);
  if (it == closed_.end() || nowUs >= it->second.expiresUs) return;
  Closed& c = it->second;
  if (nowUs - c.lastReplyUs < kClosedReplyIntervalUs || !c.cipher->open(raw, &openBuffer_)) return;
  c.lastReplyUs = nowUs;
  out.emplace_back(from, c.cipher->seal(sessionPacket(MsgType::kClose, id)));
}

void Endpoint::sendLocked(Session& s, const net::Address& to, MsgType type, Outbox& out) {
  sendLocked(s, to, sessionPacket(type, s.id), out);
}

void Endpoint::sendLocked(Session& s, const net::Address& to, const wire::Bytes& plain, Outbox& out) {
  out.emplace_back(to, s.cipher->seal(plain));
}

void Endpoint::produceLocked(Session& s, int64_t nowUs, Outbox& out) {
  if (!s.pathProven) return;  // only the answer and the challenge go to an unproven address
  std::vector<wire::Bytes> packets;
  s.conn->produce(nowUs, packets);
  for (const auto& p : packets) sendLocked(s, s.path, p, out);
}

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

void Endpoint::handleSessionLocked(Session& s, const net::Address& from, MsgType type, wire::ByteReader& r,
                                   bool newest, size_t bytes, int64_t nowUs, Outbox& out) {
  if (s.phase == Phase::kEnded || s.silenced) return;
  const bool viaRelay = from == s.server;
  // An open direct session takes in what is authentic from any address (the peer's NAT may have
  // re-bound), but sends elsewhere only once the new address has answered a challenge. Set-up
  // datagrams are left out: a late probe that took another route must not pull the session off
  // the path it chose. Only what carries the session on (data, acknowledgements) starts a move.
  const bool setUp = type == MsgType::kProbe || type == MsgType::kProbeAck || type == MsgType::kHello ||
                     type == MsgType::kHelloAck;
  const bool migrating = s.phase == Phase::kOpen && !s.relayed && !(from == s.path) && !viaRelay && !setUp;
  const bool carriesSession = type == MsgType::kData || type == MsgType::kAck;
  if (migrating && carriesSession) challengePathLocked(s, from, bytes, newest, nowUs, out);
  // A device's session open at an address still unproven asks it for the token again (at most
  // every 50 ms, within three times what came from there) as long as authentic datagrams come
  // from it: the first challenge may have been lost.
  if (s.phase == Phase::kOpen && !s.pathProven && from == s.path && type != MsgType::kHello)
    challengePathLocked(s, from, bytes, newest, nowUs, out);
  const bool onPath = s.phase == Phase::kOpen ? from == s.path || migrating : true;
  if (!onPath && type != MsgType::kProbe && type != MsgType::kHello) return;
  if (onPath) s.lastHeardUs = nowUs;  // strangers who learnt the id cannot keep a dead session alive
  switch (type) {
    case MsgType::kPathChallenge:
    case MsgType::kPathResponse:
      onPathProbeLocked(s, from, type, r, out);
      break;
    case MsgType::kProbe:
      if (!s.directAllowed || viaRelay) break;
      sendLocked(s, from, MsgType::kProbeAck, out);
      // The peer's probe may have beaten the server's message to it; probe back at once rather
      // than wait for our next round. Only to addresses the server named, so a test proxy
      // placed on the named address stays in the path.
      if (s.role == Role::kViewer && s.phase == Phase::kProbing &&
          (from == s.peerPublic || from == s.peerLocal)) {
        sendLocked(s, from, MsgType::kProbe, out);
      }
      break;
    case MsgType::kProbeAck:
      // Only from where the server said the device is: a copy raced from a third address must not
      // choose the path (it would get our Hellos and cost us the direct attempt).
      if (s.role == Role::kViewer && s.phase == Phase::kProbing && !viaRelay && namedPeerLocked(s, from))
        startHelloLocked(s, from, false, nowUs, out);
      break;
    case MsgType::kHello:
      if (s.role != Role::kDevice || (!viaRelay && !s.directAllowed)) break;
      if (s.phase != Phase::kOpen && (!listening_ || withdrawing_)) break;  // nobody will accept it
      // Where the server said the viewer is (or through the relay) the session opens at once;
      // anywhere else (a NAT that picked another port, or a copy raced from a third address) it
      // is answered with a challenge too, and nothing else goes there until the token returns.
      acceptHelloLocked(s, from, viaRelay, viaRelay || namedPeerLocked(s, from), bytes, nowUs, out);
      break;
    case MsgType::kHelloAck:
    case MsgType::kData:
    case MsgType::kAck:
      if (s.role == Role::kViewer && s.phase == Phase::kHello && from == s.path) {
        openLocked(s, nowUs);
        s.connectResult = 0;
        s.cv.notify_all();
      }
      if (s.phase != Phase::kOpen) break;
      if (type == MsgType::kData) {
        if (s.conn->onData(r, nowUs)) notifyReadersLocked(s);
      } else if (type == MsgType::kAck) {
        s.conn->onAck(r, nowUs);
        if (s.localClosed && s.conn->allAcked()) s.closeDeadlineUs = nowUs;
      }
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

bool Endpoint::namedPeerLocked(const Session& s, const net::Address& from) const {
  return from == s.peerPublic || (s.peerLocal.isSet() && from == s.peerLocal);
}

void Endpoint::acceptHelloLocked(Session& s, const net::Address& from, bool viaRelay, bool proven,
                                 size_t bytes, int64_t nowUs, Outbox& out) {
  if (s.phase != Phase::kOpen) {
    s.path = from;
    s.relayed = viaRelay;
    s.pathProven = proven;
    s.pathCheck.clear();
    openLocked(s, nowUs);
    acceptQueue_.push_back(byId_[s.id]);
    listenerCv_.notify_all();
  } else if (proven && !(from == s.path) &&
             (!s.pathProven || (s.conn->allAcked() && s.conn->stats().dataReceived == 0))) {
    // The session opened where an unproven Hello came from, or the viewer gave up on its first
    // path before hearing us: follow the viewer to where the server said it is.
    s.path = from;
    s.relayed = viaRelay;
    s.pathProven = true;
    s.pathCheck.clear();
  }
  if (!(from == s.path)) return;
  // The session is already at `from`, so its proof starts even when the peer's other datagrams
  // (answers to our probes on a faster route) overtook this Hello.
  std::optional<PathValidator::Challenge> challenge;
  if (!s.pathProven) challenge = s.pathCheck.onAuthentic(from, bytes, true, nowUs, kHelloAckBytes);
  sendLocked(s, from, MsgType::kHelloAck, out);
  if (challenge) sendChallengeLocked(s, *challenge, out);
}

void Endpoint::challengePathLocked(Session& s, const net::Address& from, size_t bytes, bool newest,
                                   int64_t nowUs, Outbox& out) {
  if (auto challenge = s.pathCheck.onAuthentic(from, bytes, newest, nowUs))
    sendChallengeLocked(s, *challenge, out);
}

void Endpoint::sendChallengeLocked(Session& s, const PathValidator::Challenge& challenge, Outbox& out) {
  wire::Bytes plain = sessionPacket(MsgType::kPathChallenge, s.id);
  wire::ByteWriter(plain).raw(challenge.token);
  sendLocked(s, challenge.to, plain, out);
}

void Endpoint::onPathProbeLocked(Session& s, const net::Address& from, MsgType type, wire::ByteReader& r,
                                 Outbox& out) {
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
  if (s.phase != Phase::kOpen || s.relayed || !s.pathCheck.onResponse(from, token)) return;
  s.path = from;
  s.pathProven = true;
  s.conn->onPathChange();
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
  if (s.phase != Phase::kOpen || !s.relayed || !(from == s.server) || s.silenced ||
      nowUs - s.lastRebindAnswerUs < kRebindAnswerIntervalUs)
    return;
  s.lastRebindAnswerUs = nowUs;
  wire::RelayRebind rebind;
  rebind.sessionId = s.id;
  rebind.role = static_cast<uint8_t>(s.role);
  rebind.cookie = challenge->cookie;
  out.emplace_back(from, rebind.encodeSigned(s.relayKey));
  // Something follows through the re-bound relay at once, so the peer learns the path carries.
  s.conn->requestAck();
}

// ---- viewer --------------------------------------------------------------------------------

std::shared_ptr<Session> Endpoint::beginConnectLocked(const std::string& did, bool enableDirect,
                                                      int64_t nowUs) {
  auto s = std::make_shared<Session>(Role::kViewer, did);
  s->directAllowed = enableDirect;
  s->lookupNonce = randomU64();
  s->lookupKeys = wire::newBoxKeyPair();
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
  lookup.nonce = s.lookupNonce;
  lookup.did = s.did;
  lookup.flags = s.directAllowed ? 0 : wire::kFlagRelayOnly;
  if (s.directAllowed) lookup.local = localAddressToward(server);  // nobody's business otherwise
  lookup.viewerKey = s.lookupKeys.publicKey;
  if (server == s.cookieServer) lookup.cookie = s.addressCookie;
  out.emplace_back(server, lookup.encode());
}

void Endpoint::onLookupReply(const net::Address& from, std::span<const uint8_t> raw, int64_t nowUs,
                             Outbox& out) {
  const auto kind = wire::LookupReply::peek(raw);
  if (!kind) return;
  for (const auto& sp : sessions_) {
    Session& s = *sp;
    if (s.role != Role::kViewer || s.lookupNonce != kind->first || s.phase != Phase::kLookup) continue;
    auto reply = wire::LookupReply::decode(raw, serverPublicKey(), s.lookupKeys.secretKey);
    if (!reply) return;  // not from the server we know: sealed to our key by someone else
    if (reply->status == wire::LookupStatus::kProveAddress) {
      // The server wants our address proven: echo its cookie at once.
      s.addressCookie = reply->cookie;
      s.cookieServer = from;
      sendLookupLocked(s, from, out);
      s.nextLookupUs = nowUs + kLookupRetryUs;
      return;
    }
    if (reply->status != wire::LookupStatus::kFound) {
      failConnectLocked(s, P2P_ERROR_DEVICE_NOT_ONLINE);
      return;
    }
    if (byId_.contains(reply->sessionId)) return;
    s.id = reply->sessionId;
    s.cipher = std::make_unique<wire::SessionCipher>(reply->sessionKey, wire::Direction::kFromViewer);
    s.relayKey = wire::deriveRelayKey(reply->sessionKey);
    wire::wipe(reply->sessionKey);
    wire::wipe(s.lookupKeys.secretKey);
    s.server = from;
    s.peerPublic = reply->devicePublic;
    s.peerLocal = reply->deviceLocal;
    s.selfPublic = reply->viewerPublic;
    if (reply->flags & wire::kFlagRelayOnly || !s.peerPublic.isSet()) s.directAllowed = false;
    byId_[s.id] = sp;
    if (s.directAllowed) {
      s.phase = Phase::kProbing;
      s.phaseStartUs = nowUs;
      sendProbesLocked(s, nowUs, out);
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
  if (s.peerLocal.isSet() && !(s.peerLocal == s.peerPublic) && s.peerPublic.ip == s.selfPublic.ip) {
    sendLocked(s, s.peerLocal, MsgType::kProbe, out);
  }
}

void Endpoint::startHelloLocked(Session& s, const net::Address& path, bool relayed, int64_t nowUs,
                                Outbox& out) {
  s.phase = Phase::kHello;
  s.phaseStartUs = nowUs;
  s.path = path;
  s.relayed = relayed;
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
      sendLookupLocked(s, servers_[s.lookupAttempts++ % servers_.size()], out);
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
    if (nowUs - s.phaseStartUs >= P2P_DIRECT_ATTEMPT_MS * kMs)
      return startHelloLocked(s, s.server, true, nowUs, out);
    if (nowUs >= s.nextProbeUs) sendProbesLocked(s, nowUs, out);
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

// ---- device --------------------------------------------------------------------------------

void Endpoint::beginListeningLocked(const std::string& did, const wire::Secret& secret, int64_t nowUs) {
  did_ = did;
  secret_ = secret;
  inviteKey_ = wire::deriveInviteKey(secret_);
  listening_ = true;
  for (auto& reg : registrations_) {
    reg = Registration{};
    reg.nextAttemptUs = reg.retryUs = nowUs;
  }
}

void Endpoint::beginListening(const std::string& did, const wire::Secret& secret, int64_t nowUs) {
  std::lock_guard lock(mu_);
  beginListeningLocked(did, secret, nowUs);
}

int Endpoint::startListening(const std::string& did, const wire::Secret& secret) {
  std::unique_lock lock(mu_);
  beginListeningLocked(did, secret, nowUs());
  lock.unlock();
  wake();
  lock.lock();
  auto done = [&] {
    return std::any_of(registrations_.begin(), registrations_.end(), [](auto& r) { return r.accepted; }) ||
           std::all_of(registrations_.begin(), registrations_.end(), [](auto& r) { return r.answered; });
  };
  listenerCv_.wait_for(lock, std::chrono::milliseconds(kFirstRegisterWaitMs), done);
  if (std::any_of(registrations_.begin(), registrations_.end(), [](auto& r) { return r.accepted; })) return 0;
  listening_ = false;
  wipeListenerSecretsLocked();
  if (std::any_of(registrations_.begin(), registrations_.end(), [](auto& r) { return r.answered; })) {
    return P2P_ERROR_AUTH_REFUSED;
  }
  return P2P_ERROR_SERVER_UNREACHABLE;
}

void Endpoint::registrationTimersLocked(int64_t nowUs, Outbox& out) {
  for (size_t i = 0; i < servers_.size(); ++i) {
    Registration& reg = registrations_[i];
    if (withdrawing_ && reg.withdrawn) continue;
    const bool due =
        reg.state == Registration::State::kIdle ? nowUs >= reg.nextAttemptUs : nowUs >= reg.retryUs;
    if (!due) continue;
    // A fresh challenge each round: a lost acknowledgement must not turn a resend into a replay.
    randombytes_buf(reg.nonce.data(), reg.nonce.size());
    out.emplace_back(servers_[i], wire::RegRequest{did_, reg.nonce}.encode());
    reg.state = Registration::State::kWaitChallenge;
    reg.retryUs = nowUs + kRegisterRetryUs;
    reg.nextAttemptUs = INT64_MAX;
  }
}

void Endpoint::onRegistrationMessage(const net::Address& from, MsgType type, wire::ByteReader& r,
                                     std::span<const uint8_t> raw, int64_t nowUs, Outbox& out) {
  if (!listening_) return;
  const size_t index =
      static_cast<size_t>(std::find(servers_.begin(), servers_.end(), from) - servers_.begin());
  Registration& reg = registrations_[index];
  if (type == MsgType::kRegChallenge) {
    // Only the challenge to this round's request: whoever merely claims the server's address
    // cannot make us sign a cookie of theirs.
    auto challenge = wire::RegChallenge::decode(r);
    if (!challenge || challenge->did != did_ || reg.state != Registration::State::kWaitChallenge ||
        sodium_memcmp(challenge->nonce.data(), reg.nonce.data(), reg.nonce.size()) != 0)
      return;
    wire::Register msg;
    msg.did = did_;
    msg.cookie = challenge->cookie;
    msg.flags = static_cast<uint8_t>((relayOnly_ ? wire::kFlagRelayOnly : 0) |
                                     (withdrawing_ ? wire::kFlagWithdraw : 0));
    msg.local = localAddressToward(from);
    out.emplace_back(from, msg.encodeSigned(secret_));
    reg.cookie = challenge->cookie;
    reg.recentCookies.push_back(challenge->cookie);
    if (reg.recentCookies.size() > kRecentCookies) reg.recentCookies.pop_front();
    reg.state = Registration::State::kWaitAck;
    reg.retryUs = nowUs + kRegisterRetryUs;
    return;
  }
  auto ack = wire::RegAck::decode(r);
  if (!ack || ack->did != did_ || reg.state != Registration::State::kWaitAck || ack->cookie != reg.cookie)
    return;
  reg.state = Registration::State::kIdle;
  reg.retryUs = INT64_MAX;
  if (withdrawing_) {
    reg.withdrawn = true;
    reg.nextAttemptUs = INT64_MAX;
    listenerCv_.notify_all();
    return;
  }
  if (!wire::RegAck::verify(raw, secret_)) {
    // Not under our secret: a server that does not know it (or someone on the path). It never
    // takes down a running registration; a new one gives up after a second such refusal.
    if (ack->status == wire::RegStatus::kRefused && ++reg.unverifiedRefusals >= kUnverifiedRefusalsToGiveUp)
      reg.answered = true;
    reg.nextAttemptUs = reg.accepted || reg.answered ? nowUs + kRegisterRetryUs : nowUs;
    listenerCv_.notify_all();
    return;
  }
  reg.answered = true;
  reg.accepted = ack->status == wire::RegStatus::kAccepted;
  reg.unverifiedRefusals = 0;
  reg.nextAttemptUs = nowUs + kRegisterRefreshUs;
  if (reg.accepted) selfPublic_ = ack->publicAddress;
  listenerCv_.notify_all();
}

bool Endpoint::makeInviteRoomLocked(const net::Address& viewer, int64_t nowUs) {
  std::vector<Session*> pending, sameViewer;
  std::vector<EvictionCandidate> candidates, sameViewerCandidates;
  for (const auto& s : sessions_) {
    if (s->role != Role::kDevice || s->phase == Phase::kOpen || s->phase == Phase::kEnded) continue;
    pending.push_back(s.get());
    candidates.push_back({s->createdUs, s->peerHeard});
    if (viewer.isSet() && s->peerPublic.ip == viewer.ip) {
      sameViewer.push_back(s.get());
      // A viewer who holds its share already gives way itself, followed up or not: whoever
      // learns the session keys of its own look-ups can answer them, but not from more addresses.
      sameViewerCandidates.push_back({s->createdUs, false});
    }
  }
  auto evict = [&](Session& s) {
    s.phase = Phase::kEnded;
    forgetLocked(s, nowUs);
  };
  if (sameViewer.size() >= kMaxPendingSessionsPerViewer) {
    evict(*sameViewer[*oldestUnused(sameViewerCandidates)]);
    return true;
  }
  if (gSessionCount.load() < P2P_MAX_SESSIONS && pending.size() + acceptQueue_.size() < kMaxPendingSessions)
    return true;
  // Invites nobody follows up (anyone who knows the DID can cause them) push out only each other.
  const auto victim = oldestUnused(candidates);
  if (!victim) return false;
  evict(*pending[*victim]);
  return true;
}

void Endpoint::onInvite(const net::Address& from, std::span<const uint8_t> raw, int64_t nowUs) {
  if (!listening_ || withdrawing_) return;
  auto invite = wire::Invite::decode(raw, inviteKey_);
  if (!invite) return;  // not sealed under our DID's secret
  const auto& cookies = registrations_[static_cast<size_t>(std::find(servers_.begin(), servers_.end(), from) -
                                                           servers_.begin())]
                            .recentCookies;
  const bool current = std::any_of(cookies.begin(), cookies.end(), [&](const wire::Cookie& c) {
    return sodium_memcmp(c.data(), invite->registration.data(), c.size()) == 0;
  });
  // Room is made only for an id that is new here, so a replay cannot push out a pending session.
  if (invite->did != did_ || !current || byId_.contains(invite->sessionId) ||
      invites_.remembers(invite->sessionId, nowUs) || !makeInviteRoomLocked(invite->viewerPublic, nowUs) ||
      !invites_.admit(invite->sessionId, nowUs)) {
    wire::wipe(invite->sessionKey);
    return;
  }
  auto s = std::make_shared<Session>(Role::kDevice, did_);
  s->id = invite->sessionId;
  s->cipher = std::make_unique<wire::SessionCipher>(invite->sessionKey, wire::Direction::kFromDevice);
  s->relayKey = wire::deriveRelayKey(invite->sessionKey);
  wire::wipe(invite->sessionKey);
  s->phase = Phase::kProbing;
  s->server = from;
  s->peerPublic = invite->viewerPublic;
  s->peerLocal = invite->viewerLocal;
  s->selfPublic = selfPublic_;
  s->directAllowed = !relayOnly_ && !(invite->flags & wire::kFlagRelayOnly) && s->peerPublic.isSet();
  s->createdUs = s->phaseStartUs = s->lastHeardUs = nowUs;
  s->nextProbeUs = nowUs;
  s->nextLookupUs = INT64_MAX;
  addSessionLocked(s);
  byId_[s->id] = s;
}

void Endpoint::deviceInviteTimersLocked(Session& s, int64_t nowUs, Outbox& out) {
  if (nowUs - s.createdUs >= kInviteLifetimeUs) {
    s.phase = Phase::kEnded;
    return forgetLocked(s, nowUs);
  }
  // Probing from our side opens our NAT's mapping towards the viewer.
  if (s.directAllowed && nowUs >= s.nextProbeUs) {
    sendProbesLocked(s, nowUs, out);
  } else if (!s.directAllowed) {
    s.nextProbeUs = s.createdUs + kInviteLifetimeUs;
  }
}

int Endpoint::accept(uint32_t timeoutMs, std::shared_ptr<Session>* out) {
  std::unique_lock lock(mu_);
  listenerCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [&] { return !acceptQueue_.empty() || !listening_ || shutdown_; });
  if (acceptQueue_.empty())
    return listening_ && !shutdown_ ? P2P_ERROR_TIME_OUT : P2P_ERROR_INVALID_SESSION_HANDLE;
  *out = acceptQueue_.front();
  acceptQueue_.pop_front();
  return 0;
}

void Endpoint::stopListening() {
  std::vector<std::shared_ptr<Session>> unaccepted;
  {
    std::unique_lock lock(mu_);
    if (listening_ && !shutdown_) {
      // Withdraw the registration (authenticated like a registration) so viewers hear "offline"
      // at once; a server that does not answer in time lets it expire instead.
      withdrawing_ = true;
      const int64_t now = nowUs();
      for (auto& reg : registrations_) {
        reg.state = Registration::State::kIdle;
        reg.nextAttemptUs = now;
        reg.withdrawn = false;
      }
      lock.unlock();
      wake();
      lock.lock();
      listenerCv_.wait_for(lock, std::chrono::milliseconds(kWithdrawWaitMs), [&] {
        return shutdown_ ||
               std::all_of(registrations_.begin(), registrations_.end(), [](auto& r) { return r.withdrawn; });
      });
      withdrawing_ = false;
    }
    listening_ = false;
    wipeListenerSecretsLocked();
    unaccepted.assign(acceptQueue_.begin(), acceptQueue_.end());
    acceptQueue_.clear();
    listenerCv_.notify_all();
  }
  for (auto& s : unaccepted) close(*s);
}

void Endpoint::wipeListenerSecretsLocked() {
  wire::wipe(secret_);
  wire::wipe(inviteKey_);
}

void Endpoint::setRelayOnly(bool relayOnly) {
  std::unique_lock lock(mu_);
  relayOnly_ = relayOnly;
  if (!listening_) return;
  // Re-register now and wait for the answer, so the next viewer's look-up already sees the flag.
  const int64_t now = nowUs();
  for (auto& reg : registrations_) {
    reg.state = Registration::State::kIdle;
    reg.nextAttemptUs = now;
    reg.accepted = false;
  }
  lock.unlock();
  wake();
  lock.lock();
  listenerCv_.wait_for(lock, std::chrono::milliseconds(kFirstRegisterWaitMs), [&] {
    return shutdown_ ||
           std::any_of(registrations_.begin(), registrations_.end(), [](auto& r) { return r.accepted; });
  });
}

// ---- open sessions -------------------------------------------------------------------------

void Endpoint::openLocked(Session& s, int64_t nowUs) {
  s.conn = std::make_unique<Connection>(s.id, nowUs);
  s.conn->setReceiveBudget(&processReceiveBudget());
  if (s.role == Role::kViewer) s.conn->setInitialRtt(nowUs - s.phaseStartUs);
  s.phase = Phase::kOpen;
  s.openedUs = nowUs;
  s.lastHeardUs = nowUs;
}

void Endpoint::openTimersLocked(Session& s, int64_t nowUs, Outbox& out) {
  if (s.silenced) {
    if (s.localClosed) {
      s.phase = Phase::kEnded;
      s.flushed = true;
      s.cv.notify_all();
    }
    return;
  }
  if (s.localClosed) {
    if (nowUs < s.closeDeadlineUs && !s.conn->allAcked()) return produceLocked(s, nowUs, out);
    for (int i = 0; i < kCloseRepeats; ++i) sendLocked(s, s.path, MsgType::kClose, out);
    s.phase = Phase::kEnded;
    s.flushed = true;
    s.cv.notify_all();
    return;
  }
  if (nowUs - s.lastHeardUs >= int64_t{P2P_SESSION_LOST_MS} * kMs)
    return endLocked(s, P2P_ERROR_SESSION_CLOSED_TIMEOUT);
  // A lost challenge or response is repeated now, not when the peer next speaks: a viewer that
  // only reads may stay silent until its keep-alive, and nothing flows to an unproven path.
  if (auto challenge = s.pathCheck.onTimer(nowUs)) sendChallengeLocked(s, *challenge, out);
  produceLocked(s, nowUs, out);
}

void Endpoint::notifyReadersLocked(Session& s) {
  for (int channel = 0; channel < kChannelCount; ++channel) {
    // A reader asking for more than the receive window holds is woken to drain it.
    const size_t enough = std::min<size_t>(s.readerNeeds[channel], kReceiveWindow / 4);
    if (enough != 0 && s.conn->available(channel) >= enough) {
      s.cv.notify_all();
      return;
    }
  }
}

void Endpoint::endLocked(Session& s, int code) {
  if (s.endCode == 0) s.endCode = code;
  s.phase = Phase::kEnded;
  s.cv.notify_all();
}

void Endpoint::addSessionLocked(const std::shared_ptr<Session>& s) {
  sessions_.push_back(s);
  ++gSessionCount;
}

void Endpoint::forgetLocked(Session& s, int64_t nowUs) {
  if (s.role == Role::kDevice && s.id != 0) invites_.ended(s.id, nowUs);
  if (s.id != 0) {
    const auto it = byId_.find(s.id);
    if (it != byId_.end() && it->second.get() == &s) byId_.erase(it);
  }
  if (s.conn && s.cipher) {
    std::erase_if(closed_, [&](const auto& entry) { return nowUs >= entry.second.expiresUs; });
    if (closed_.size() >= kMaxClosedMemory) closed_.erase(closed_.begin());
    closed_[s.id] = Closed{std::move(s.cipher), nowUs + kClosedMemoryUs, 0};
  }
  wire::wipe(s.lookupKeys.secretKey);
  wire::wipe(s.relayKey);
  gSessionCount -= static_cast<int>(std::erase_if(sessions_, [&](const auto& p) { return p.get() == &s; }));
}

int Endpoint::read(Session& s, int channel, uint8_t* buf, int32_t* size, uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const int32_t wanted = *size;
  int32_t delivered = 0;
  bool needsWake = false;
  int result = P2P_ERROR_TIME_OUT;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (s.localClosed) {
        result = P2P_ERROR_SESSION_CLOSED_CALLED;
        break;
      }
      bool reopened = false;
      delivered += static_cast<int32_t>(
          s.conn->read(channel, buf + delivered, static_cast<size_t>(wanted - delivered), &reopened));
      needsWake = needsWake || reopened;
      if (delivered == wanted) {
        result = 0;
        break;
      }
      if (s.endCode != 0) {
        result = s.endCode;
        break;
      }
      s.readerNeeds[channel] = static_cast<size_t>(wanted - delivered);
      const auto status = s.cv.wait_until(lock, deadline);
      s.readerNeeds[channel] = 0;
      if (status == std::cv_status::timeout) {
        delivered += static_cast<int32_t>(
            s.conn->read(channel, buf + delivered, static_cast<size_t>(wanted - delivered), &reopened));
        needsWake = needsWake || reopened;
        result = delivered == wanted ? 0 : P2P_ERROR_TIME_OUT;
        break;
      }
    }
  }
  if (needsWake) wake();
  *size = delivered;
  return result;
}

int Endpoint::write(Session& s, int channel, const uint8_t* data, int32_t size) {
  {
    std::lock_guard lock(mu_);
    if (s.localClosed) return P2P_ERROR_SESSION_CLOSED_CALLED;
    if (s.endCode != 0) return s.endCode;
    if (size == 0) return 0;
    s.conn->write(channel, data, static_cast<size_t>(size));
  }
  wake();
  return size;
}

int Endpoint::checkBuffer(Session& s, int channel, uint32_t* bytes) {
  std::lock_guard lock(mu_);
  if (s.localClosed) return P2P_ERROR_SESSION_CLOSED_CALLED;
  if (s.endCode != 0) return s.endCode;
  *bytes = static_cast<uint32_t>(std::min<uint64_t>(s.conn->undelivered(channel), UINT32_MAX));
  return 0;
}

int Endpoint::check(Session& s, uint8_t* record) {
  std::lock_guard lock(mu_);
  if (s.localClosed) return P2P_ERROR_SESSION_CLOSED_CALLED;
  if (s.endCode != 0) return s.endCode;
  std::memset(record, 0, P2P_SESSION_INFO_SIZE);
  putU16Le(record + 0, 1);
  putU16Le(record + 4, 2);
  putU16Be(record + P2P_INFO_OFFSET_REMOTE_PORT, s.path.port);
  putU32Be(record + P2P_INFO_OFFSET_REMOTE_IP, s.path.ip);
  const net::Address local = boundAddressLocked();  // under mu_: the I/O thread may replace it
  putU16Be(record + 12, local.port);
  putU32Be(record + 14, local.ip);
  putU16Be(record + 18, s.selfPublic.port);
  putU32Be(record + 20, s.selfPublic.ip);
  std::memcpy(record + 24, s.did.data(), std::min<size_t>(s.did.size(), 23));
  putU32Le(record + 48, static_cast<uint32_t>((nowUs() - s.openedUs) / kMs));
  putU32Le(record + 52, s.conn->smoothedRttUs());
  putU32Le(record + 56, static_cast<uint32_t>(s.role));
  putU32Le(record + P2P_INFO_OFFSET_RATE,
           static_cast<uint32_t>(std::min(s.conn->rateEstimate(), static_cast<double>(UINT32_MAX))));
  putU32Le(record + P2P_INFO_OFFSET_MIN_RTT, static_cast<uint32_t>(std::max<int64_t>(s.conn->minRttUs(), 0)));
  record[P2P_INFO_OFFSET_MODE] = s.relayed ? P2P_MODE_RELAY : P2P_MODE_DIRECT;
  return 0;
}

bool Endpoint::stats(Session& s, internal::SessionStats* out) {
  std::lock_guard lock(mu_);
  if (!s.conn) return false;
  const ConnectionStats& c = s.conn->stats();
  out->dataSent = c.dataSent;
  out->retransmits = c.retransmits;
  out->dataReceived = c.dataReceived;
  out->duplicates = c.duplicates;
  out->acksSent = c.acksSent;
  out->srttUs = s.conn->smoothedRttUs();
  out->pacingBytesPerSecond = s.conn->pacingRateBytesPerSecond();
  out->bytesInFlight = s.conn->bytesInFlight();
  out->queued = s.conn->queued();
  return true;
}

void Endpoint::silence(Session& s) {
  std::lock_guard lock(mu_);
  s.silenced = true;
}

void Endpoint::close(Session& s) {
  std::unique_lock lock(mu_);
  if (!s.localClosed && s.phase == Phase::kOpen && s.endCode == 0) {
    s.localClosed = true;
    s.closeDeadlineUs = nowUs() + kCloseFlushUs;
    s.cv.notify_all();
    lock.unlock();
    wake();
    lock.lock();
    s.cv.wait_for(lock, std::chrono::microseconds(kCloseFlushUs + 200 * kMs),
                  [&] { return s.flushed || shutdown_; });
  }
  s.localClosed = true;
  s.phase = Phase::kEnded;
  s.cv.notify_all();
  forgetLocked(s, nowUs());
}

void Endpoint::endSessionsLocally() {
  std::lock_guard lock(mu_);
  for (auto& s : sessions_) {
    if (s->phase == Phase::kOpen && !s->localClosed && !s->silenced)
      sendLocked(*s, s->path, MsgType::kClose, pendingCloses_);
    if (s->connectResult == 1) s->connectResult = P2P_ERROR_NOT_INITIALIZED;
    s->localClosed = true;
    s->phase = Phase::kEnded;
    s->cv.notify_all();
  }
}

void Endpoint::shutdown() {
  endSessionsLocally();
  stopListening();
  Outbox out;
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    listening_ = false;
    out.swap(pendingCloses_);
    acceptQueue_.clear();
    listenerCv_.notify_all();
  }
  std::lock_guard lock(mu_);  // the I/O thread may replace the socket
  if (!socket_) return;
  for (const auto& [to, data] : out) socket_->sendTo(to, data.data(), data.size());
}

}  // namespace p2p::transport
