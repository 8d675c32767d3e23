#include "server/server.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace p2p::server {
namespace {

using wire::MsgType;

constexpr int64_t kMs = 1000;
constexpr int64_t kCookieEpochUs = 10'000 * kMs;
constexpr int64_t kUsedCookieMemoryUs = 3 * kCookieEpochUs;
constexpr int64_t kBucketIdleUs = 60'000 * kMs;
constexpr int64_t kExpiryPeriodUs = 100 * kMs;
constexpr size_t kMaxBuckets = 100'000;
constexpr size_t kMaxBatch = 256;
constexpr size_t kCookieNonceSize = 16;

uint64_t key(const net::Address& a) { return (uint64_t{a.ip} << 16) | a.port; }

std::string idText(uint64_t id) {
  char text[20];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(id));
  return text;
}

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

// ---- life cycle ----------------------------------------------------------------------------

std::unique_ptr<Server> Server::create(ServerConfig config) {
  if (sodium_init() < 0) return nullptr;
  auto socket = net::UdpSocket::open(config.listen);
  auto waker = net::UdpSocket::open(net::Address{net::kLoopback, 0});
  if (!socket || !waker) return nullptr;
  if (!config.log)
    config.log = [](const std::string& line) { std::fprintf(stderr, "p2pserver: %s\n", line.c_str()); };
  return std::unique_ptr<Server>(new Server(std::move(socket), std::move(waker), std::move(config)));
}

Server::Server(std::unique_ptr<net::UdpSocket> socket, std::unique_ptr<net::UdpSocket> waker,
               ServerConfig config)
    : socket_(std::move(socket)), waker_(std::move(waker)), config_(std::move(config)) {
  randombytes_buf(cookieKey_.data(), cookieKey_.size());
}

Server::~Server() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void Server::start() {
  thread_ = std::thread([this] { run(); });
}

void Server::stop() {
  stop_ = true;
  const uint8_t byte = 0;
  waker_->sendTo(waker_->localAddress(), &byte, 1);
}

void Server::replaceSecrets(Secrets secrets) {
  std::lock_guard lock(mu_);
  config_.secrets = std::move(secrets);
}

void Server::setDeviceAddressRewrite(const net::Address& device, const net::Address& replacement) {
  std::lock_guard lock(mu_);
  rewrites_[key(device)] = replacement;
}

ServerStats Server::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void Server::run() {
  net::UdpSocket* const sockets[] = {socket_.get(), waker_.get()};
  wire::Bytes buffer(wire::kMaxDatagram + 64);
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
    while (inbox.size() < kMaxBatch && (n = socket_->recvFrom(buffer.data(), buffer.size(), &from)) >= 0) {
      inbox.emplace_back(from, wire::Bytes(buffer.begin(), buffer.begin() + n));
    }
    out.clear();
    {
      std::lock_guard lock(mu_);
      const int64_t now = net::monotonicMicros();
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
  // Stateless: the cookie is checked by recomputing its MAC when the registration comes back.
  uint8_t nonce[kCookieNonceSize];
  randombytes_buf(nonce, sizeof nonce);
  out.emplace_back(
      from, wire::RegChallenge{request->did, makeCookie(from, request->did, nowUs / kCookieEpochUs, nonce)}
                .encode());
}

void Server::onRegister(const net::Address& from, std::span<const uint8_t> raw, wire::ByteReader& r,
                        int64_t nowUs, Outbox& out) {
  wire::Mac mac{};
  const auto reg = wire::Register::decode(r, &mac);
  if (!reg) {
    ++stats_.malformed;
    return;
  }
  const bool freshCookie = cookieIsFresh(reg->cookie, from, reg->did, nowUs);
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
  if (secret == config_.secrets.end() || !freshCookie || replayed ||
      !wire::Register::verify(raw, secret->second)) {
    ++stats_.registrationsRefused;
    ack.status = wire::RegStatus::kRefused;
    out.emplace_back(from, ack.encode());
    return;
  }
  spent.emplace_back(reg->cookie, nowUs);
  ack.status = wire::RegStatus::kAccepted;
  if (reg->flags & wire::kFlagWithdraw) {
    if (existing != registrations_.end()) {
      registrations_.erase(existing);
      pendingLog_.push_back("registration of " + reg->did + " withdrawn");
    }
    out.emplace_back(from, ack.encode());
    return;
  }
  const bool isNew = existing == registrations_.end() || !(existing->second.address == from);
  Registration& entry = registrations_[reg->did];
  entry.address = from;
  entry.local = reg->local;
  entry.flags = reg->flags;
  entry.expiresUs = nowUs + int64_t{config_.registrationTtlMs} * kMs;
  ++stats_.registrations;
  if (isNew) pendingLog_.push_back("registered " + reg->did + " at " + from.toString());
  ack.ttlMs = config_.registrationTtlMs;
  out.emplace_back(from, ack.encode());
}

bool Server::takeLookupToken(uint32_t ip, int64_t nowUs) {
  if (buckets_.size() >= kMaxBuckets && !buckets_.contains(ip)) return false;
  auto [it, inserted] = buckets_.try_emplace(ip, Bucket{config_.lookupBurst, nowUs});
  Bucket& b = it->second;
  b.tokens = std::min(config_.lookupBurst,
                      b.tokens + config_.lookupsPerSecond * static_cast<double>(nowUs - b.lastUs) / 1e6);
  b.lastUs = nowUs;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

net::Address Server::rewriteLocked(const net::Address& a) const {
  const auto it = rewrites_.find(key(a));
  return it == rewrites_.end() ? a : it->second;
}

void Server::answerLookupLocked(uint64_t id, const Pairing& p, const net::Address& viewerLocal, Outbox& out) {
  const Registration& reg = registrations_.at(p.did);
  // The device hears first, so it already knows the session when the viewer's probes arrive.
  wire::Invite invite;
  invite.sessionId = id;
  invite.flags = 0;
  invite.viewerPublic = p.viewer;
  invite.viewerLocal = viewerLocal;
  invite.did = p.did;
  out.emplace_back(p.device, invite.encode());
  wire::LookupReply reply;
  reply.nonce = p.nonce;
  reply.status = wire::LookupStatus::kFound;
  reply.sessionId = id;
  reply.flags = reg.flags & wire::kFlagRelayOnly;
  reply.devicePublic = rewriteLocked(p.device);
  reply.deviceLocal = rewrites_.contains(key(p.device)) ? reply.devicePublic : reg.local;
  reply.viewerPublic = p.viewer;
  out.emplace_back(p.viewer, reply.encode());
}

void Server::onLookup(const net::Address& from, wire::ByteReader& r, int64_t nowUs, Outbox& out) {
  const auto lookup = wire::Lookup::decode(r);
  if (!lookup) {
    ++stats_.malformed;
    return;
  }
  // A repeated look-up of a pairing already made costs nothing: it re-sends the answers.
  if (const auto pending = pendingLookups_.find({key(from), lookup->nonce});
      pending != pendingLookups_.end()) {
    auto it = pairings_.find(pending->second);
    if (it != pairings_.end() && registrations_.contains(it->second.did)) {
      it->second.lastActiveUs = nowUs;
      answerLookupLocked(it->first, it->second, lookup->local, out);
    }
    return;
  }
  if (!takeLookupToken(from.ip, nowUs)) {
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
    out.emplace_back(from, reply.encode());
    return;
  }
  uint64_t id = 0;
  while (id == 0 || pairings_.contains(id)) randombytes_buf(&id, sizeof id);
  Pairing& p = pairings_[id];
  p.did = lookup->did;
  p.viewer = from;
  p.device = reg->second.address;
  p.lastActiveUs = nowUs;
  p.nonce = lookup->nonce;
  pendingLookups_[{key(from), lookup->nonce}] = id;
  ++stats_.pairings;
  pendingLog_.push_back("session " + idText(id) + " for " + p.did + ": viewer " + from.toString() +
                        ", device " + p.device.toString() +
                        ((lookup->flags & wire::kFlagRelayOnly) ? " (relay only)" : ""));
  answerLookupLocked(id, p, lookup->local, out);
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
    ++stats_.relayDropped;
    return;
  }
  p.lastActiveUs = nowUs;
  ++stats_.relayed;
  out.emplace_back(to, wire::Bytes(raw.begin(), raw.end()));
}

void Server::expireLocked(int64_t nowUs) {
  for (auto it = usedCookies_.begin(); it != usedCookies_.end();) {
    std::erase_if(it->second, [&](const auto& used) { return nowUs - used.second > kUsedCookieMemoryUs; });
    it = it->second.empty() ? usedCookies_.erase(it) : std::next(it);
  }
  for (auto it = registrations_.begin(); it != registrations_.end();) {
    if (nowUs >= it->second.expiresUs) {
      pendingLog_.push_back("registration of " + it->first + " expired");
      it = registrations_.erase(it);
    } else {
      ++it;
    }
  }
  const int64_t idleUs = int64_t{config_.pairingIdleMs} * kMs;
  std::erase_if(pairings_, [&](const auto& entry) { return nowUs - entry.second.lastActiveUs > idleUs; });
  std::erase_if(pendingLookups_, [&](const auto& entry) { return !pairings_.contains(entry.second); });
  std::erase_if(buckets_, [&](const auto& entry) { return nowUs - entry.second.lastUs > kBucketIdleUs; });
}

}  // namespace p2p::server
