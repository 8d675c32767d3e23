#include "server/server.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "transport/eviction.h"

namespace p2p::server {
namespace {

using wire::MsgType;

constexpr int64_t kMs = 1000;
constexpr int64_t kCookieEpochUs = 10'000 * kMs;
constexpr int64_t kUsedCookieMemoryUs = 3 * kCookieEpochUs;
constexpr int64_t kBucketIdleUs = 60'000 * kMs;
constexpr int64_t kExpiryPeriodUs = 100 * kMs;
constexpr int64_t kRepeatAnswerUs = 100 * kMs;  // a repeated look-up is answered at most this often
constexpr size_t kMaxBatch = 256;
constexpr size_t kCookieNonceSize = 16;
// Address proofs for look-ups are cookies of a name no DID can have, bound to the look-up's nonce,
// DID and viewer key: a proof serves that one look-up only.
std::string lookupCookieName(const wire::Lookup& lookup) {
  std::string name = "#lookup/" + lookup.did + "/";
  name.append(reinterpret_cast<const char*>(&lookup.nonce), sizeof lookup.nonce);
  name.append(reinterpret_cast<const char*>(lookup.viewerKey.data()), lookup.viewerKey.size());
  return name;
}
constexpr size_t kSpentRebindMemory = 8;

// Re-bind cookies name the pairing, so one cannot serve another session.
std::string rebindCookieName(uint64_t id) { return "#rebind" + std::to_string(id); }

uint64_t key(const net::Address& a) { return (uint64_t{a.ip} << 16) | a.port; }

}  // namespace

// ---- secrets file --------------------------------------------------------------------------

std::optional<Secrets> parseSecrets(std::string_view text, std::string* error) {
  Secrets secrets;
  std::istringstream in{std::string(text)};
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string did, hex, extra;
    if (!(fields >> did)) continue;
    wire::Secret secret{};
    size_t decoded = 0;
    const bool ok = (fields >> hex) && !(fields >> extra) && wire::isValidDid(did) &&
                    sodium_hex2bin(secret.data(), secret.size(), hex.c_str(), hex.size(), nullptr, &decoded,
                                   nullptr) == 0 &&
                    decoded == secret.size() && hex.size() == 2 * secret.size();
    if (!ok) {
      if (error) *error = "line " + std::to_string(number) + ": expected \"DID <64 hex digits>\"";
      return std::nullopt;
    }
    secrets[did] = secret;
  }
  return secrets;
}

std::optional<Secrets> loadSecretsFile(const std::string& path, std::string* error) {
  std::ifstream file(path);
  if (!file) {
    if (error) *error = "cannot read " + path;
    return std::nullopt;
  }
  std::stringstream text;
  text << file.rdbuf();
  return parseSecrets(text.str(), error);
}

std::string formatSecretLine(const std::string& did, const wire::Secret& secret) {
  char hex[2 * wire::kSecretSize + 1];
  sodium_bin2hex(hex, sizeof hex, secret.data(), secret.size());
  return did + " " + hex;
}

std::optional<wire::Key> parseServerKey(std::string_view text, std::string* error) {
  std::string hex;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string field;
    while (fields >> field) hex += field;
  }
  wire::Key key{};
  size_t decoded = 0;
  if (hex.size() != 2 * key.size() ||
      sodium_hex2bin(key.data(), key.size(), hex.c_str(), hex.size(), nullptr, &decoded, nullptr) != 0 ||
      decoded != key.size()) {
    sodium_memzero(hex.data(), hex.size());
    if (error) *error = "expected the server key as 64 hex digits";
    return std::nullopt;
  }
  sodium_memzero(hex.data(), hex.size());
  return key;
}

std::optional<wire::Key> loadServerKeyFile(const std::string& path, std::string* error) {
  std::ifstream file(path);
  if (!file) {
    if (error) *error = "cannot read " + path;
    return std::nullopt;
  }
  std::stringstream text;
  text << file.rdbuf();
  std::string content = text.str();
  auto key = parseServerKey(content, error);
  sodium_memzero(content.data(), content.size());
  if (!key && error) *error = path + ": " + *error;
  return key;
}

std::string formatServerKey(const wire::Key& key) {
  char hex[2 * wire::kKeySize + 1];
  sodium_bin2hex(hex, sizeof hex, key.data(), key.size());
  return hex;
}

// ---- rate limiter --------------------------------------------------------------------------

bool RateLimiter::take(uint32_t ip, double perSecond, double burst, int64_t nowUs) {
  auto it = entries_.find(ip);
  if (it == entries_.end()) {
    if (entries_.size() >= capacity_ && !lru_.empty()) {
      entries_.erase(lru_.back());
      lru_.pop_back();
    }
    lru_.push_front(ip);
    it = entries_.emplace(ip, Entry{burst, nowUs, lru_.begin()}).first;
  } else {
    lru_.splice(lru_.begin(), lru_, it->second.position);
  }
  Entry& e = it->second;
  e.tokens = std::min(burst, e.tokens + perSecond * static_cast<double>(nowUs - e.lastUs) / 1e6);
  e.lastUs = nowUs;
  if (e.tokens < 1) return false;
  e.tokens -= 1;
  return true;
}

void RateLimiter::expire(int64_t nowUs, int64_t idleUs) {
  while (!lru_.empty() && nowUs - entries_.at(lru_.back()).lastUs > idleUs) {
    entries_.erase(lru_.back());
    lru_.pop_back();
  }
}

// ---- life cycle ----------------------------------------------------------------------------

std::unique_ptr<Server> Server::create(ServerConfig config) {
  if (sodium_init() < 0) return nullptr;
  // Without its long-term key the server could not seal a single answer.
  if (sodium_is_zero(config.secretKey.data(), config.secretKey.size())) return nullptr;
  auto socket = net::UdpSocket::open(config.listen);
  auto waker = net::UdpSocket::open(net::Address{net::kLoopback, 0});
  if (!socket || !waker) return nullptr;
  if (!config.log)
    config.log = [](const std::string& line) { std::fprintf(stderr, "p2pserver: %s\n", line.c_str()); };
  return std::unique_ptr<Server>(new Server(std::move(socket), std::move(waker), std::move(config)));
}

std::unique_ptr<Server> Server::createDetached(ServerConfig config) {
  if (sodium_init() < 0) return nullptr;
  if (sodium_is_zero(config.secretKey.data(), config.secretKey.size())) return nullptr;
  if (!config.log) config.log = [](const std::string&) {};
  return std::unique_ptr<Server>(new Server(nullptr, nullptr, std::move(config)));
}

Server::Server(std::unique_ptr<net::UdpSocket> socket, std::unique_ptr<net::UdpSocket> waker,
               ServerConfig config)
    : socket_(std::move(socket)),
      waker_(std::move(waker)),
      config_(std::move(config)),
      lookupLimiter_(config_.rateLimitEntries),
      regLimiter_(config_.rateLimitEntries),
      rebindLimiter_(config_.rateLimitEntries),
      strangerLogLimiter_(config_.rateLimitEntries),
      strangerLogTokens_(config_.strangerLogBurst),
      logTokens_(config_.logBurst) {
  randombytes_buf(cookieKey_.data(), cookieKey_.size());
}

Server::~Server() {
  stop();
  if (thread_.joinable()) thread_.join();
  wire::wipe(config_.secretKey);
  for (auto& [did, secret] : config_.secrets) wire::wipe(secret);
  for (auto& [id, p] : pairings_) wire::wipe(p.sessionKey);
}

void Server::start() {
  thread_ = std::thread([this] { run(); });
}

void Server::stop() {
  stop_ = true;
  if (!waker_) return;
  const uint8_t byte = 0;
  waker_->sendTo(waker_->localAddress(), &byte, 1);
}

void Server::replaceSecrets(Secrets secrets) {
  std::lock_guard lock(mu_);
  for (auto& [did, secret] : config_.secrets) wire::wipe(secret);
  config_.secrets = std::move(secrets);
}

void Server::setDeviceAddressRewrite(const net::Address& device, const net::Address& replacement) {
  std::lock_guard lock(mu_);
  rewrites_[key(device)] = replacement;
}

ServerStats Server::stats() const {
  std::lock_guard lock(mu_);
  ServerStats stats = stats_;
  stats.pairingsOpen = pairings_.size();
  return stats;
}

std::vector<std::pair<net::Address, wire::Bytes>> Server::handleDatagram(const net::Address& from,
                                                                         std::span<const uint8_t> data,
                                                                         int64_t nowUs) {
  Outbox out;
  std::vector<std::string> log;
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(mu_);
    if (data.size() <= wire::kMaxDatagram) handleLocked(from, data, nowUs, out);
    if (nowUs - lastExpiryUs_ >= kExpiryPeriodUs) {
      expireLocked(nowUs);
      lastExpiryUs_ = nowUs;
    }
    log.swap(pendingLog_);
    sink = config_.log;
  }
  for (const auto& line : log) sink(line);
  return out;
}

void Server::logLocked(std::string line, int64_t nowUs) {
  logTokens_ = std::min(config_.logBurst, logTokens_ + config_.logLinesPerSecond *
                                                           static_cast<double>(nowUs - logRefillUs_) / 1e6);
  logRefillUs_ = nowUs;
  if (logTokens_ < 1) {
    ++stats_.logLinesSuppressed;
    ++logSuppressed_;
    return;
  }
  logTokens_ -= 1;
  if (logSuppressed_ != 0) {
    pendingLog_.push_back(std::to_string(logSuppressed_) + " log lines suppressed");
    logSuppressed_ = 0;
  }
  pendingLog_.push_back(std::move(line));
}

void Server::logStrangerLocked(std::string line, uint32_t ip, int64_t nowUs) {
  strangerLogTokens_ =
      std::min(config_.strangerLogBurst,
               strangerLogTokens_ + config_.strangerLogLinesPerSecond *
                                        static_cast<double>(nowUs - strangerLogRefillUs_) / 1e6);
  strangerLogRefillUs_ = nowUs;
  if (!strangerLogLimiter_.take(ip, config_.strangerLogLinesPerSourcePerSecond,
                                config_.strangerLogBurstPerSource, nowUs) ||
      strangerLogTokens_ < 1) {
    ++stats_.logLinesSuppressed;
    ++logSuppressed_;
    return;
  }
  strangerLogTokens_ -= 1;
  if (logSuppressed_ != 0) {
    pendingLog_.push_back(std::to_string(logSuppressed_) + " log lines suppressed");
    logSuppressed_ = 0;
  }
  pendingLog_.push_back(std::move(line));
}

void Server::run() {
  net::UdpSocket* const sockets[] = {socket_.get(), waker_.get()};
  wire::Bytes buffer(wire::kMaxDatagram + 1);
  std::vector<std::pair<net::Address, wire::Bytes>> inbox;
  Outbox out;
  std::vector<std::string> log;
  std::function<void(const std::string&)> sink;
  while (!stop_) {
    const uint32_t ready = net::waitReadable(sockets, kExpiryPeriodUs);
    net::Address from;
    if (ready & 2) {
      while (waker_->recvFrom(buffer.data(), buffer.size(), &from) >= 0) {
      }
    }
    inbox.clear();
    int n;
    size_t oversized = 0;
    while (inbox.size() < kMaxBatch && (n = socket_->recvFrom(buffer.data(), buffer.size(), &from)) >= 0) {
      // Longer than any datagram of ours: dropped whole rather than handled (or relayed) cut short.
      if (static_cast<size_t>(n) > wire::kMaxDatagram) {
        ++oversized;
        continue;
      }
      inbox.emplace_back(from, wire::Bytes(buffer.begin(), buffer.begin() + n));
    }
    out.clear();
    {
      std::lock_guard lock(mu_);
      const int64_t now = net::monotonicMicros();
      stats_.malformed += oversized;
      for (const auto& [source, data] : inbox) handleLocked(source, data, now, out);
      if (now - lastExpiryUs_ >= kExpiryPeriodUs) {
        expireLocked(now);
        lastExpiryUs_ = now;
      }
      log.swap(pendingLog_);
      sink = config_.log;
    }
    for (const auto& [to, data] : out) socket_->sendTo(to, data.data(), data.size());
    for (const auto& line : log) sink(line);
    log.clear();
  }
}

// ---- datagrams -----------------------------------------------------------------------------

void Server::handleLocked(const net::Address& from, std::span<const uint8_t> data, int64_t nowUs,
                          Outbox& out) {
  wire::ByteReader r(data);
  const auto type = wire::readHeader(r);
  if (!type) {
    ++stats_.malformed;
    return;
  }
  switch (*type) {
    case MsgType::kRegRequest:
      return onRegRequest(from, r, nowUs, out);
    case MsgType::kRegister:
      return onRegister(from, data, r, nowUs, out);
    case MsgType::kLookup:
      return onLookup(from, r, nowUs, out);
    case MsgType::kRelayRebind:
      return onRelayRebind(from, data, r, nowUs);
    default:
      if (wire::isSessionType(*type)) return onSessionDatagram(from, data, nowUs, out);
      ++stats_.malformed;
  }
}

wire::Cookie Server::makeCookie(const net::Address& from, const std::string& did, int64_t epoch,
                                const uint8_t* nonce) const {
  wire::Bytes input;
  wire::ByteWriter w(input);
  w.u64(static_cast<uint64_t>(epoch));
  w.u32(from.ip);
  w.u16(from.port);
  w.raw(nonce, kCookieNonceSize);
  w.raw(reinterpret_cast<const uint8_t*>(did.data()), did.size());
  std::array<uint8_t, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256(mac.data(), input.data(), input.size(), cookieKey_.data());
  wire::Cookie cookie{};
  std::copy_n(nonce, kCookieNonceSize, cookie.begin());
  std::copy_n(mac.begin(), cookie.size() - kCookieNonceSize, cookie.begin() + kCookieNonceSize);
  return cookie;
}

bool Server::cookieIsFresh(const wire::Cookie& cookie, const net::Address& from, const std::string& did,
                           int64_t nowUs) const {
  const int64_t epoch = nowUs / kCookieEpochUs;
  for (int64_t e : {epoch, epoch - 1}) {
    const wire::Cookie expected = makeCookie(from, did, e, cookie.data());
    if (sodium_memcmp(expected.data(), cookie.data(), cookie.size()) == 0) return true;
  }
  return false;
}

void Server::onRegRequest(const net::Address& from, wire::ByteReader& r, int64_t nowUs, Outbox& out) {
  const auto request = wire::RegRequest::decode(r);
  if (!request) {
    ++stats_.malformed;
    return;
  }
  if (!regLimiter_.take(from.ip, config_.regRequestsPerSecond, config_.regRequestBurst, nowUs)) {
    ++stats_.regRequestsRateLimited;
    return;
  }
  // Stateless: the cookie is checked by recomputing its MAC when the registration comes back.
  uint8_t nonce[kCookieNonceSize];
  randombytes_buf(nonce, sizeof nonce);
  wire::RegChallenge challenge;
  challenge.did = request->did;
  challenge.nonce = request->nonce;
  challenge.cookie = makeCookie(from, request->did, nowUs / kCookieEpochUs, nonce);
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
  if (!regLimiter_.take(from.ip, config_.regRequestsPerSecond, config_.regRequestBurst, nowUs)) {
    ++stats_.regRequestsRateLimited;
    return;
  }
  if (!cookieIsFresh(reg->cookie, from, reg->did, nowUs)) {
    ++stats_.registrationsRefused;
    return;
  }
  const auto secret = config_.secrets.find(reg->did);
  const auto existing = registrations_.find(reg->did);
  auto& spent = usedCookies_[reg->did];
  const bool replayed = std::any_of(spent.begin(), spent.end(), [&](const auto& used) {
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
  spent.emplace_back(reg->cookie, nowUs);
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
  ++stats_.registrations;
  if (isNew) logLocked("registered " + reg->did + " at " + from.toString(), nowUs);
  ack.ttlMs = config_.registrationTtlMs;
  out.emplace_back(from, ack.encodeSigned(&secret->second));
}

net::Address Server::rewriteLocked(const net::Address& a) const {
  const auto it = rewrites_.find(key(a));
  return it == rewrites_.end() ? a : it->second;
}

void Server::answerLookupLocked(uint64_t id, const Pairing& p, Outbox& out) {
  const Registration& reg = registrations_.at(p.did);
  const auto secret = config_.secrets.find(p.did);
  if (secret == config_.secrets.end()) return;
  // Neither side learns the other's addresses when either asked for the relay only.
  const bool relayOnly = ((reg.flags | p.flags) & wire::kFlagRelayOnly) != 0;
  // The device hears first, so it already knows the session when the viewer's probes arrive.
  wire::Invite invite;
  invite.sessionId = id;
  invite.flags = relayOnly ? wire::kFlagRelayOnly : 0;
  // LAN addresses only behind the same public address, the one place they are any use.
  const bool sameLan = p.viewer.ip == p.device.ip;
  if (!relayOnly) {
    invite.viewerPublic = p.viewer;
    if (sameLan) invite.viewerLocal = p.viewerLocal;
  }
  invite.did = p.did;
  invite.registration = reg.cookie;
  invite.sessionKey = p.sessionKey;
  wire::Key inviteKey = wire::deriveInviteKey(secret->second);
  out.emplace_back(p.device, invite.encodeSealed(inviteKey));
  wire::wipe(inviteKey);
  wire::wipe(invite.sessionKey);
  wire::LookupReply reply;
  reply.nonce = p.nonce;
  reply.status = wire::LookupStatus::kFound;
  reply.sessionId = id;
  reply.flags = relayOnly ? wire::kFlagRelayOnly : 0;
  if (!relayOnly) {
    reply.devicePublic = rewriteLocked(p.device);
    if (rewrites_.contains(key(p.device))) {
      reply.deviceLocal = reply.devicePublic;
    } else if (sameLan) {
      reply.deviceLocal = reg.local;
    }
  }
  reply.viewerPublic = p.viewer;
  reply.sessionKey = p.sessionKey;
  if (auto sealed = reply.encodeSealed(p.viewerKey, config_.secretKey); !sealed.empty())
    out.emplace_back(p.viewer, std::move(sealed));
  wire::wipe(reply.sessionKey);
}

void Server::onLookup(const net::Address& from, wire::ByteReader& r, int64_t nowUs, Outbox& out) {
  const auto lookup = wire::Lookup::decode(r);
  if (!lookup) {
    ++stats_.malformed;
    return;
  }
  // Nothing is looked up, paired or charged before the source address has proven itself by
  // echoing a cookie sent to it; the proof is smaller than the look-up, so it amplifies nothing.
  if (!cookieIsFresh(lookup->cookie, from, lookupCookieName(*lookup), nowUs)) {
    ++stats_.addressProofs;
    uint8_t nonce[kCookieNonceSize];
    randombytes_buf(nonce, sizeof nonce);
    wire::LookupReply proof;
    proof.nonce = lookup->nonce;
    proof.status = wire::LookupStatus::kProveAddress;
    proof.cookie = makeCookie(from, lookupCookieName(*lookup), nowUs / kCookieEpochUs, nonce);
    out.emplace_back(from, proof.encodeProof());
    return;
  }
  // A repeat of a pairing already made re-sends the answers (the device's Invite may have been
  // lost), at most every 100 ms, only while a viewer may still be connecting, and never keeps the
  // pairing alive.
  if (const auto pending = pendingLookups_.find({key(from), lookup->nonce});
      pending != pendingLookups_.end()) {
    auto it = pairings_.find(pending->second);
    if (it != pairings_.end() && it->second.did == lookup->did && registrations_.contains(it->second.did) &&
        nowUs - it->second.lastAnswerUs >= kRepeatAnswerUs &&
        nowUs - it->second.createdUs < int64_t{config_.repeatAnswersMs} * kMs) {
      it->second.lastAnswerUs = nowUs;
      answerLookupLocked(it->first, it->second, out);
    }
    return;
  }
  if (!lookupLimiter_.take(from.ip, config_.lookupsPerSecond, config_.lookupBurst, nowUs)) {
    ++stats_.lookupsRateLimited;
    return;
  }
  ++stats_.lookups;
  const auto reg = registrations_.find(lookup->did);
  if (reg == registrations_.end()) {
    wire::LookupReply reply;
    reply.nonce = lookup->nonce;
    reply.status = wire::LookupStatus::kOffline;
    reply.viewerPublic = from;
    if (auto sealed = reply.encodeSealed(lookup->viewerKey, config_.secretKey); !sealed.empty())
      out.emplace_back(from, std::move(sealed));
    return;
  }
  createPairingLocked(*lookup, from, reg->second, nowUs, out);
}

void Server::createPairingLocked(const wire::Lookup& lookup, const net::Address& from,
                                 const Registration& reg, int64_t nowUs, Outbox& out) {
  if (!admitPairingLocked(lookup.did, from)) {
    ++stats_.pairingsRefused;
    return;
  }
  uint64_t id = 0;
  while (id == 0 || pairings_.contains(id)) randombytes_buf(&id, sizeof id);
  Pairing& p = pairings_[id];
  p.did = lookup.did;
  p.viewer = from;
  p.viewerLocal = lookup.local;
  p.device = reg.address;
  p.viewerKey = lookup.viewerKey;
  p.sessionKey = wire::randomKey();
  p.nonce = lookup.nonce;
  p.flags = lookup.flags & wire::kFlagRelayOnly;
  p.createdUs = p.lastActiveUs = p.lastAnswerUs = nowUs;
  pendingLookups_[{key(from), lookup.nonce}] = id;
  pairingsByDid_[p.did].push_back(id);
  expiries_.emplace(pairingDeadline(p), id);
  ++stats_.pairings;
  // Anyone who knows a DID can cause this line: it names neither the DID, nor an address, nor the
  // session, and a source gets only its share of the log.
  logStrangerLocked(
      std::string("pairing made") + ((lookup.flags & wire::kFlagRelayOnly) ? " (relay only)" : ""), from.ip,
      nowUs);
  answerLookupLocked(id, p, out);
}

bool Server::admitPairingLocked(const std::string& did, const net::Address& from) {
  if (pairings_.size() >= config_.maxPairings) return false;
  const auto list = pairingsByDid_.find(did);
  if (list == pairingsByDid_.end()) return true;
  // The per-source cap first: a source over it pushes out only its own pairings.
  std::vector<uint64_t> ids;
  std::vector<transport::EvictionCandidate> candidates;
  auto collect = [&](bool sameSource) {
    ids.clear();
    candidates.clear();
    for (uint64_t id : list->second) {
      const Pairing& p = pairings_.at(id);
      if (sameSource && p.viewer.ip != from.ip) continue;
      ids.push_back(id);
      // A source over its own cap gives up its oldest pairing, used or not (a viewer that
      // connects again and again from one address replaces its closed sessions' pairings).
      candidates.push_back({p.createdUs, !sameSource && p.viewerSpoke && p.deviceSpoke});
    }
  };
  for (const auto& [sameSource, cap] :
       {std::pair{true, config_.maxPairingsPerSourceAndDid}, std::pair{false, config_.maxPairingsPerDid}}) {
    collect(sameSource);
    if (ids.size() < cap) continue;
    const auto victim = transport::oldestUnused(candidates);
    if (!victim) return false;
    ++stats_.pairingsEvicted;
    erasePairingLocked(pairings_.find(ids[*victim]));
    return true;
  }
  return true;
}

int64_t Server::pairingDeadline(const Pairing& p) const {
  if (p.viewerSpoke && p.deviceSpoke) return p.lastActiveUs + int64_t{config_.pairingIdleMs} * kMs;
  return p.createdUs + int64_t{config_.unusedPairingMs} * kMs;
}

void Server::erasePairingLocked(std::unordered_map<uint64_t, Pairing>::iterator it) {
  Pairing& p = it->second;
  pendingLookups_.erase({key(p.viewer), p.nonce});
  if (const auto list = pairingsByDid_.find(p.did); list != pairingsByDid_.end()) {
    std::erase(list->second, it->first);
    if (list->second.empty()) pairingsByDid_.erase(list);
  }
  wire::wipe(p.sessionKey);
  pairings_.erase(it);
}

void Server::onSessionDatagram(const net::Address& from, std::span<const uint8_t> raw, int64_t nowUs,
                               Outbox& out) {
  const auto id = wire::peekSessionId(raw);
  const auto it = id ? pairings_.find(*id) : pairings_.end();
  if (!config_.relayEnabled || it == pairings_.end()) {
    ++stats_.relayDropped;
    return;
  }
  Pairing& p = it->second;
  // Only between the two ends this server paired: never an open forwarder.
  net::Address to;
  if (from == p.viewer) {
    to = p.device;
  } else if (from == p.device) {
    to = p.viewer;
  } else {
    // Perhaps one end's NAT re-bound, perhaps a stranger: nothing is forwarded from there, but the
    // address is asked to prove the session key (see onRelayRebind).
    ++stats_.relayDropped;
    challengeRebindLocked(it->first, from, raw.size(), nowUs, out);
    return;
  }
  // Until both ends have spoken through the relay, it carries only a set-up's worth of bytes.
  if (!(p.viewerSpoke && p.deviceSpoke)) {
    if (p.unconfirmedBytes + raw.size() > config_.relayBytesUnconfirmed) {
      ++stats_.relayDropped;
      return;
    }
    p.unconfirmedBytes += raw.size();
    (from == p.viewer ? p.viewerSpoke : p.deviceSpoke) = true;
  }
  p.lastActiveUs = nowUs;
  ++stats_.relayed;
  out.emplace_back(to, wire::Bytes(raw.begin(), raw.end()));
}

void Server::challengeRebindLocked(uint64_t id, const net::Address& from, size_t drawnBy, int64_t nowUs,
                                   Outbox& out) {
  wire::RelayChallenge challenge;
  challenge.sessionId = id;
  // Never larger than what drew it, and limited per source: no amplifier, no reflector.
  if (drawnBy < challenge.encode().size() ||
      !rebindLimiter_.take(from.ip, config_.rebindChallengesPerSecond, config_.rebindChallengeBurst, nowUs))
    return;
  uint8_t nonce[kCookieNonceSize];
  randombytes_buf(nonce, sizeof nonce);
  challenge.cookie = makeCookie(from, rebindCookieName(id), nowUs / kCookieEpochUs, nonce);
  ++stats_.rebindChallenges;
  out.emplace_back(from, challenge.encode());
}

void Server::onRelayRebind(const net::Address& from, std::span<const uint8_t> raw, wire::ByteReader& r,
                           int64_t nowUs) {
  const auto rebind = wire::RelayRebind::decode(r);
  if (!rebind) {
    ++stats_.malformed;
    return;
  }
  const auto it = pairings_.find(rebind->sessionId);
  if (it == pairings_.end()) return;
  Pairing& p = it->second;
  const bool device = rebind->role == 1;
  // Late answers to challenges sent before the move change nothing.
  if ((device ? p.device : p.viewer) == from) return;
  const net::Address& other = device ? p.viewer : p.device;
  const bool spent = std::any_of(p.spentRebinds.begin(), p.spentRebinds.end(), [&](const wire::Cookie& c) {
    return sodium_memcmp(c.data(), rebind->cookie.data(), c.size()) == 0;
  });
  // The cookie proves the answer came from the address challenged (and recently), the MAC that
  // its sender holds the session key; a cookie counts once.
  wire::Key relayKey = wire::deriveRelayKey(p.sessionKey);
  const bool authentic = wire::RelayRebind::verify(raw, relayKey);
  wire::wipe(relayKey);
  if (spent || from == other || !cookieIsFresh(rebind->cookie, from, rebindCookieName(it->first), nowUs) ||
      !authentic) {
    ++stats_.rebindsRefused;
    return;
  }
  p.spentRebinds.push_back(rebind->cookie);
  if (p.spentRebinds.size() > kSpentRebindMemory) p.spentRebinds.erase(p.spentRebinds.begin());
  if (device) {
    p.device = from;
  } else {
    // Repeats of the look-up are known by the viewer's address: keep the entry under the new one.
    pendingLookups_.erase({key(p.viewer), p.nonce});
    p.viewer = from;
    pendingLookups_[{key(from), p.nonce}] = it->first;
  }
  p.lastActiveUs = nowUs;
  ++stats_.rebinds;
  logLocked(std::string("relay re-bound the ") + (device ? "device" : "viewer") + " of a session of " +
                p.did + " to " + from.toString(),
            nowUs);
}

void Server::expireLocked(int64_t nowUs) {
  for (auto it = usedCookies_.begin(); it != usedCookies_.end();) {
    std::erase_if(it->second, [&](const auto& used) { return nowUs - used.second > kUsedCookieMemoryUs; });
    it = it->second.empty() ? usedCookies_.erase(it) : std::next(it);
  }
  for (auto it = registrations_.begin(); it != registrations_.end();) {
    if (nowUs >= it->second.expiresUs) {
      logLocked("registration of " + it->first + " expired", nowUs);
      it = registrations_.erase(it);
    } else {
      ++it;
    }
  }
  // Only pairings whose time has come are looked at; one still in use goes back in line.
  while (!expiries_.empty() && expiries_.top().first <= nowUs) {
    const uint64_t id = expiries_.top().second;
    expiries_.pop();
    const auto it = pairings_.find(id);
    if (it == pairings_.end()) continue;
    const int64_t deadline = pairingDeadline(it->second);
    if (deadline <= nowUs) {
      erasePairingLocked(it);
    } else {
      expiries_.emplace(deadline, id);
    }
  }
  lookupLimiter_.expire(nowUs, kBucketIdleUs);
  regLimiter_.expire(nowUs, kBucketIdleUs);
  rebindLimiter_.expire(nowUs, kBucketIdleUs);
}

}  // namespace p2p::server
