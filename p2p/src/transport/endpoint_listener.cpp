// A device's listener: registration with the servers, Invites (the caps on pending sessions and
// the memory of invited ids) and the accept queue.
#include <sodium.h>

#include <algorithm>
#include <chrono>

#include "transport/endpoint.h"
#include "transport/endpoint_limits.h"
#include "transport/eviction.h"

namespace p2p::transport {

using namespace endpoint_limits;
using wire::MsgType;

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
                                     (withdrawing_ ? wire::kFlagWithdraw : 0) | wire::kFlagReadsIpv6);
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
    candidates.push_back({s->createdUs, s->invite.peerHeard});
    if (viewer.isSet() && s->named.peerPublic.sameHost(viewer)) {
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
  s->route.relayKey = wire::deriveRelayKey(invite->sessionKey);
  wire::wipe(invite->sessionKey);
  s->route.server = from;
  s->named = {invite->viewerPublic, invite->viewerLocal, selfPublic_};
  s->invite.turnGranted = invite->turn.has_value();
  s->directAllowed = !relayOnly_ && !(invite->flags & wire::kFlagRelayOnly) && s->named.peerPublic.isSet();
  // Probing from our side opens our NAT's mapping toward the viewer.
  if (s->directAllowed) s->invite.direct = DirectAttempt(s->named, nowUs, kMaxUnansweredProbeRounds);
  s->createdUs = s->lastHeardUs = nowUs;
  addSessionLocked(s);
  byId_[s->id] = s;
}

void Endpoint::deviceInviteTimersLocked(Session& s, int64_t nowUs, Outbox& out) {
  if (nowUs - s.createdUs >= kInviteLifetimeUs) {
    s.phase = Phase::kEnded;
    return forgetLocked(s, nowUs);
  }
  sendProbesLocked(s, s.invite.direct.dueProbes(nowUs), out);
}

void Endpoint::sendProbesLocked(Session& s, const std::vector<net::Address>& to, Outbox& out) {
  for (const auto& address : to) sendLocked(s, address, MsgType::kProbe, out);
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

}  // namespace p2p::transport
