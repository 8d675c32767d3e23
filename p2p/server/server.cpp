// The server's life cycle, its datagram loop, the dispatch of what arrives, the log's budgets and
// the periodic expiry of registrations, pairings, spent cookies and rate-limit entries.
#include "server/server.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>

#include "server/server_limits.h"

namespace p2p::server {

using namespace server_limits;
using wire::MsgType;

std::unique_ptr<Server> Server::create(ServerConfig config) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return nullptr;
  // Without its long-term key the server could not seal a single answer.
  if (sodium_is_zero(config.secretKey.data(), config.secretKey.size())) return nullptr;
  auto socket = net::UdpSocket::open(config.listen);
  if (!socket) return nullptr;
  if (!config.log)
    config.log = [](const std::string& line) { std::fprintf(stderr, "p2pserver: %s\n", line.c_str()); };
  // Read now, because the socket moves into the loop below.
  const net::Address bound = socket->localAddress();
  // The loop takes the server as its owner, so the server has to exist first. If the loop cannot
  // be made, the unique_ptr destroys the server again, and its destructor wipes the keys.
  std::unique_ptr<Server> server(new Server(std::move(config)));
  server->loop_ = net::SocketLoop::create(std::move(socket), *server, wire::kMaxDatagram);
  if (!server->loop_) return nullptr;
  server->address_ = bound;
  return server;
}

std::unique_ptr<Server> Server::createDetached(ServerConfig config) {
  if (sodium_init() < 0) return nullptr;
  if (sodium_is_zero(config.secretKey.data(), config.secretKey.size())) return nullptr;
  // handleDatagram calls the sink without checking it, and calling an empty std::function throws.
  if (!config.log) config.log = [](const std::string&) {};
  return std::unique_ptr<Server>(new Server(std::move(config)));
}

// The limiters and budgets read config_, not the moved-from parameter; this works because config_
// is declared before them and so is initialised first.
Server::Server(ServerConfig config)
    : config_(std::move(config)),
      lookupLimiter_(config_.rateLimitEntries),
      regLimiter_(config_.rateLimitEntries),
      rebindLimiter_(config_.rateLimitEntries),
      strangerLogLimiter_(config_.rateLimitEntries),
      strangerLogBudget_(config_.strangerLogBurst),
      logBudget_(config_.logBurst) {}

Server::~Server() {
  loop_.reset();  // stops and joins the loop before anything it uses goes
  wire::wipe(config_.secretKey);
  for (auto& [did, secret] : config_.secrets) wire::wipe(secret);
  for (auto& [id, p] : pairings_) wire::wipe(p.sessionKey);
}

void Server::start() { loop_->start(); }

void Server::run() { loop_->run(); }

// A detached server has no loop to stop.
void Server::stop() {
  if (loop_) loop_->stop();
}

// Wiping and replacing happen under one lock, so no other holder of mu_ sees half-wiped secrets.
// Registrations and open pairings are left as they are.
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

// Does for one datagram what serviceLocked and afterSend do for a batch. An oversized datagram is
// dropped, but the expiry still runs when due.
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
    // Lines and sink are taken out under the lock and used after it is released, so a sink that
    // calls stats() does not deadlock on mu_.
    log.swap(pendingLog_);
    sink = config_.log;
  }
  for (const auto& line : log) sink(line);
  return out;
}

void Server::logLocked(std::string line, int64_t nowUs) {
  if (!logBudget_.take(config_.logLinesPerSecond, config_.logBurst, nowUs)) {
    ++stats_.logLinesSuppressed;
    ++logSuppressed_;
    return;
  }
  // The count is shared with logStrangerLocked. After three refused lines, the next one to pass is
  // preceded by "3 log lines suppressed"; that notice takes no token of its own.
  if (logSuppressed_ != 0) {
    pendingLog_.push_back(std::to_string(logSuppressed_) + " log lines suppressed");
    logSuppressed_ = 0;
  }
  pendingLog_.push_back(std::move(line));
}

void Server::logStrangerLocked(std::string line, uint64_t source, int64_t nowUs) {
  // The source's own bucket is asked first, so a source over its share takes nothing from the
  // budget all strangers share. By default a source gets two lines at once, then one every ten
  // seconds.
  if (!strangerLogLimiter_.take(source, config_.strangerLogLinesPerSourcePerSecond,
                                config_.strangerLogBurstPerSource, nowUs) ||
      !strangerLogBudget_.take(config_.strangerLogLinesPerSecond, config_.strangerLogBurst, nowUs)) {
    ++stats_.logLinesSuppressed;
    ++logSuppressed_;
    return;
  }
  if (logSuppressed_ != 0) {
    pendingLog_.push_back(std::to_string(logSuppressed_) + " log lines suppressed");
    logSuppressed_ = 0;
  }
  pendingLog_.push_back(std::move(line));
}

// Asks for a wake-up one period ahead, so the expiry runs even when no datagrams arrive.
int64_t Server::nextWakeLocked(int64_t nowUs) { return nowUs + kExpiryPeriodUs; }

void Server::serviceLocked(const net::Datagrams& inbox, size_t oversized, int64_t nowUs, Outbox& out) {
  stats_.malformed += oversized;
  for (const auto& [source, data] : inbox) handleLocked(source, data, nowUs, out);
  if (nowUs - lastExpiryUs_ >= kExpiryPeriodUs) {
    expireLocked(nowUs);
    lastExpiryUs_ = nowUs;
  }
  // afterSend left loopLog_ empty, so the swap also empties pendingLog_ for the next batch. The
  // sink is copied here because config_ may only be read under mu_.
  loopLog_.swap(pendingLog_);
  loopSink_ = config_.log;
}

void Server::afterSend() {
  for (const auto& line : loopLog_) loopSink_(line);
  loopLog_.clear();
}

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
      // Session types are not listed in the switch; they get the whole datagram instead of the
      // reader. Whatever is left counts as malformed.
      if (wire::isSessionType(*type)) return onSessionDatagram(from, data, nowUs, out);
      ++stats_.malformed;
  }
}

// The three queues are never searched when something changes. An entry is compared with the
// current state only when its time comes, then dropped, acted on or queued again.
void Server::expireLocked(int64_t nowUs) {
  while (!spentCookieExpiries_.empty() && spentCookieExpiries_.top().first <= nowUs) {
    const auto it = usedCookies_.find(spentCookieExpiries_.top().second);
    spentCookieExpiries_.pop();
    if (it == usedCookies_.end()) continue;
    // Only cookies past their memory time go; a DID's record goes with its last cookie.
    std::erase_if(it->second, [&](const auto& used) { return nowUs - used.second > kUsedCookieMemoryUs; });
    if (it->second.empty()) usedCookies_.erase(it);
  }
  while (!registrationExpiries_.empty() && registrationExpiries_.top().first <= nowUs) {
    // A copy, since pop destroys the entry and did is still needed below.
    const auto [queuedUs, did] = registrationExpiries_.top();
    registrationExpiries_.pop();
    const auto it = registrations_.find(did);
    if (it == registrations_.end() || it->second.queuedUs != queuedUs) continue;  // gone, or queued anew
    if (nowUs >= it->second.expiresUs) {
      logLocked("registration of " + it->first + " expired", nowUs);
      registrations_.erase(it);
    } else {
      // queuedUs has to change together with the new entry, or the check above would take that
      // entry for a stale one. An entry due at 20 s whose registration now lasts until 35 s goes
      // back in for 35 s.
      it->second.queuedUs = it->second.expiresUs;
      registrationExpiries_.emplace(it->second.expiresUs, did);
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
      // This deadline lies after nowUs, so the loop cannot meet the entry again in the same pass.
      expiries_.emplace(deadline, id);
    }
  }
  // Runs after the pairings are erased, so ids that just went can leave the front at once.
  pruneUnusedOrderLocked();
  // A forgotten source starts with a full bucket when it returns, so kBucketIdleUs also bounds how
  // soon idling can restore a whole burst.
  lookupLimiter_.expire(nowUs, kBucketIdleUs);
  regLimiter_.expire(nowUs, kBucketIdleUs);
  rebindLimiter_.expire(nowUs, kBucketIdleUs);
}

}  // namespace p2p::server
