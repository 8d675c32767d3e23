// Registration: a device proves its DID secret over a fresh cookie sent to its address.
#include <sodium.h>

#include <algorithm>

#include "server/server.h"
#include "server/server_limits.h"

namespace p2p::server {

using namespace server_limits;
using wire::MsgType;

void Server::onRegRequest(const net::Address& from, wire::ByteReader& r, int64_t nowUs, Outbox& out) {
  const auto request = wire::RegRequest::decode(r);
  if (!request) {
    ++stats_.malformed;
    return;
  }
  if (!regLimiter_.take(from.sourceKey(), config_.regRequestsPerSecond, config_.regRequestBurst, nowUs)) {
    ++stats_.regRequestsRateLimited;
    return;
  }
  // Stateless: the cookie is checked by recomputing its MAC when the registration comes back.
  wire::RegChallenge challenge;
  challenge.did = request->did;
  challenge.nonce = request->nonce;
  challenge.cookie = cookies_.issue(from, request->did, nowUs);
  out.emplace_back(from, challenge.encode());
}

void Server::onRegister(const net::Address& from, std::span<const uint8_t> raw, wire::ByteReader& r,
                        int64_t nowUs, Outbox& out) {
  wire::Mac mac{};
  const auto reg = wire::Register::decode(r, &mac);
  if (!reg) {
    ++stats_.malformed;
    return;
  }
  // Answered only for a cookie this server sent to this very address lately, and counted against
  // the address like the request that drew it: no reflection, and the MACs cost a bounded rate.
  if (!regLimiter_.take(from.sourceKey(), config_.regRequestsPerSecond, config_.regRequestBurst, nowUs)) {
    ++stats_.regRequestsRateLimited;
    return;
  }
  if (!cookies_.isFresh(reg->cookie, from, reg->did, nowUs)) {
    ++stats_.registrationsRefused;
    return;
  }
  const auto secret = config_.secrets.find(reg->did);
  const auto existing = registrations_.find(reg->did);
  const auto spent = usedCookies_.find(reg->did);
  const bool replayed = spent != usedCookies_.end() &&
                        std::any_of(spent->second.begin(), spent->second.end(), [&](const auto& used) {
                          return sodium_memcmp(used.first.data(), reg->cookie.data(), used.first.size()) == 0;
                        });
  wire::RegAck ack;
  ack.did = reg->did;
  ack.cookie = reg->cookie;
  ack.publicAddress = from;
  if (secret == config_.secrets.end()) usedCookies_.erase(reg->did);  // no memory for unknown DIDs
  if (replayed) {                                                     // the first one was answered already
    ++stats_.registrationsRefused;
    return;
  }
  // A refusal is signed only when the MAC verified: a forger cannot get the server to vouch for
  // the refusal it provoked.
  if (secret == config_.secrets.end() || !wire::Register::verify(raw, secret->second)) {
    ++stats_.registrationsRefused;
    ack.status = wire::RegStatus::kRefused;
    out.emplace_back(from, ack.encodeSigned(nullptr));
    return;
  }
  usedCookies_[reg->did].emplace_back(reg->cookie, nowUs);
  spentCookieExpiries_.emplace(nowUs + kUsedCookieMemoryUs + 1, reg->did);
  ack.status = wire::RegStatus::kAccepted;
  if (reg->flags & wire::kFlagWithdraw) {
    if (existing != registrations_.end()) {
      registrations_.erase(existing);
      logLocked("registration of " + reg->did + " withdrawn", nowUs);
    }
    out.emplace_back(from, ack.encodeSigned(&secret->second));
    return;
  }
  const bool isNew = existing == registrations_.end() || !(existing->second.address == from);
  Registration& entry = registrations_[reg->did];
  entry.address = from;
  entry.local = reg->local;
  entry.flags = reg->flags;
  entry.expiresUs = nowUs + int64_t{config_.registrationTtlMs} * kMs;
  entry.cookie = reg->cookie;
  if (existing == registrations_.end()) {  // a refresh keeps its place in the queue (see expireLocked)
    entry.queuedUs = entry.expiresUs;
    registrationExpiries_.emplace(entry.expiresUs, reg->did);
  }
  ++stats_.registrations;
  if (isNew) logLocked("registered " + reg->did + " at " + from.toString(), nowUs);
  ack.ttlMs = config_.registrationTtlMs;
  out.emplace_back(from, ack.encodeSigned(&secret->second));
}

}  // namespace p2p::server
