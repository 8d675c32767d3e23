// The rendezvous and relay server. Devices register their DID (HMAC-SHA256 under a per-DID secret
// over a fresh server cookie, so a captured registration cannot be replayed); viewers prove their
// address with a cookie and look a DID up; the server pairs the two under a random 64-bit session
// id and a fresh session key, hands the key to the device in an Invite sealed under its DID secret
// and to the viewer sealed to the fresh key of its look-up, and relays the session's sealed
// datagrams between exactly those two addresses when no direct path comes up. All state of a
// pairing lives in the server that made it, so several servers named in the initialisation
// string (sharing one long-term key pair) can share the load.
#ifndef VOXA_P2P_SERVER_SERVER_H
#define VOXA_P2P_SERVER_SERVER_H

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/socket_loop.h"
#include "net/udp_socket.h"
#include "server/cookies.h"
#include "server/rate_limiter.h"
#include "server/secrets_file.h"
#include "server/turn_grants.h"
#include "wire/messages.h"

namespace p2p::server {

struct ServerConfig {
  net::Address listen{net::kLoopback, 0};
  Secrets secrets;
  wire::Key secretKey{};               // long-term X25519 key; its public half is built into viewers
  uint32_t registrationTtlMs = 20000;  // a registration not refreshed this long is dropped
  double lookupsPerSecond = 5;         // new look-ups per proven source (IPv4 address or IPv6 /64)
  double lookupBurst = 20;
  double regRequestsPerSecond = 20;  // registration challenges per source (IPv4 address or IPv6 /64)
  double regRequestBurst = 60;
  double rebindChallengesPerSecond = 50;  // relay re-bind challenges per source (IPv4 address or IPv6 /64)
  double rebindChallengeBurst = 50;
  size_t rateLimitEntries = 100000;  // source addresses remembered per limiter (LRU beyond)
  bool relayEnabled = true;
  // TURN servers to hand both ends of each pairing, with credentials, for relays beyond this
  // server's own; none by default.
  TurnRelays turn;
  uint32_t pairingIdleMs = 60000;    // a pairing without traffic through the server this long is dropped
  uint32_t unusedPairingMs = 15000;  // a pairing the relay has not carried both ways is dropped
  size_t maxPairings = 65536;        // in all: beyond it the oldest pairing not carried both ways gives way
  // Per DID: beyond it the oldest pairing the relay has not carried both ways gives way, so
  // look-ups that are never followed up cannot lock a DID. Per DID and source address:
  // beyond it that source's oldest pairing gives way, so one source holds only a small share.
  size_t maxPairingsPerDid = 64;
  size_t maxPairingsPerSourceAndDid = 8;
  // A repeated look-up re-sends the answers only while its pairing is younger than this (the
  // viewer's connect time-out): a captured look-up cannot revive a session later.
  uint32_t repeatAnswersMs = 10000;
  uint32_t relayBytesUnconfirmed = 64 * 1024;  // relayed per pairing before both ends have spoken
  double logLinesPerSecond = 5;                // lines about authenticated events (registrations, re-binds)
  double logBurst = 50;
  // Lines anyone can cause (pairings): a budget of their own, shared out per source (IPv4 address or IPv6
  // /64), so a stranger's look-ups can neither hide the other events nor fill the log.
  double strangerLogLinesPerSecond = 1;
  double strangerLogBurst = 10;
  double strangerLogLinesPerSourcePerSecond = 0.1;
  double strangerLogBurstPerSource = 2;
  // Receives each log line (no trailing newline); default: standard error.
  std::function<void(const std::string&)> log;
};

struct ServerStats {
  uint64_t registrations = 0;
  uint64_t registrationsRefused = 0;
  uint64_t lookups = 0;
  uint64_t lookupsRateLimited = 0;
  uint64_t pairings = 0;
  uint64_t relayed = 0;
  uint64_t relayDropped = 0;
  uint64_t malformed = 0;
  uint64_t addressProofs = 0;           // look-ups answered with a cookie first
  uint64_t pairingsRefused = 0;         // over the caps
  uint64_t pairingsEvicted = 0;         // unused pairings that gave way to a newer one
  uint64_t regRequestsRateLimited = 0;  // registration requests and registrations
  uint64_t logLinesSuppressed = 0;
  uint64_t rebindChallenges = 0;  // session datagrams from an address a pairing does not have
  uint64_t rebinds = 0;           // a pairing's address moved after proof
  uint64_t rebindsRefused = 0;
  size_t pairingsOpen = 0;
};

class Server : private net::LoopOwner {
 public:
  // Binds the socket; nullptr when the address is taken. The loop starts with start() or run().
  static std::unique_ptr<Server> create(ServerConfig config);
  // A server without socket or loop, driven only through handleDatagram (the set-up harness and
  // the fuzzer); nullptr without a long-term key.
  static std::unique_ptr<Server> createDetached(ServerConfig config);
  // Stops and joins the loop thread (never call from the loop itself).
  ~Server();

  // Any thread: the bound address (unset for a detached server).
  net::Address address() const { return address_; }
  // Runs the loop on a thread of its own.
  void start();
  // Runs the loop on the calling thread until stop().
  void run();
  // Any thread (not a signal handler): ends the loop soon.
  void stop();
  // Any thread: replaces the DID secrets (registrations of removed DIDs expire on their own).
  void replaceSecrets(Secrets secrets);
  // Any thread. Test hook for impairment proxies: viewers are told `replacement` instead of the
  // device address `device` (as public and local address).
  void setDeviceAddressRewrite(const net::Address& device, const net::Address& replacement);
  // Any thread.
  ServerStats stats() const;
  // Any thread, for a server whose loop is not running (the fuzzer drives it this way): handles
  // one datagram as received from `from` at nowUs, runs the expiry when due, and returns what the
  // server would send.
  std::vector<std::pair<net::Address, wire::Bytes>> handleDatagram(const net::Address& from,
                                                                   std::span<const uint8_t> data,
                                                                   int64_t nowUs);

 private:
  struct Registration {
    net::Address address;
    net::Address local;
    uint8_t flags = 0;
    int64_t expiresUs = 0;
    wire::Cookie cookie{};  // of the registration accepted last; Invites carry it
    int64_t queuedUs = 0;   // the time of its entry in registrationExpiries_ (older entries are stale)
  };
  struct Pairing {
    std::string did;
    net::Address viewer;
    net::Address viewerLocal;
    net::Address device;
    wire::Key viewerKey{};
    wire::Key sessionKey{};
    uint64_t nonce = 0;
    uint8_t flags = 0;  // the viewer asked for the relay only
    int64_t createdUs = 0;
    int64_t lastActiveUs = 0;
    int64_t lastAnswerUs = 0;
    bool viewerSpoke = false;  // through the relay
    bool deviceSpoke = false;
    uint64_t unconfirmedBytes = 0;
    std::vector<wire::Cookie> spentRebinds;  // re-bind cookies already used (each counts once)
  };
  using Outbox = std::vector<std::pair<net::Address, wire::Bytes>>;
  using Deadline = std::pair<int64_t, uint64_t>;  // (time, pairing id)

  explicit Server(ServerConfig config);
  // The loop's side (lock: mu_): the batch, the expiry when due, and the log lines written after
  // the batch's answers went out.
  void lockOwner() override { mu_.lock(); }
  void unlockOwner() override { mu_.unlock(); }
  int64_t nextWakeLocked(int64_t nowUs) override;
  void serviceLocked(const net::Datagrams& inbox, size_t oversized, int64_t nowUs, Outbox& out) override;
  void afterSend() override;
  void handleLocked(const net::Address& from, std::span<const uint8_t> data, int64_t nowUs, Outbox& out);
  void onRegRequest(const net::Address& from, wire::ByteReader& r, int64_t nowUs, Outbox& out);
  void onRegister(const net::Address& from, std::span<const uint8_t> raw, wire::ByteReader& r, int64_t nowUs,
                  Outbox& out);
  void onLookup(const net::Address& from, wire::ByteReader& r, int64_t nowUs, Outbox& out);
  void onSessionDatagram(const net::Address& from, std::span<const uint8_t> raw, int64_t nowUs, Outbox& out);
  void challengeRebindLocked(uint64_t id, const net::Address& from, size_t drawnBy, int64_t nowUs,
                             Outbox& out);
  void onRelayRebind(const net::Address& from, std::span<const uint8_t> raw, wire::ByteReader& r,
                     int64_t nowUs);
  void answerLookupLocked(uint64_t id, const Pairing& p, Outbox& out);
  void createPairingLocked(const wire::Lookup& lookup, const net::Address& from, const Registration& reg,
                           int64_t nowUs, Outbox& out);
  int64_t pairingDeadline(const Pairing& p) const;
  void erasePairingLocked(std::unordered_map<uint64_t, Pairing>::iterator it);
  void logLocked(std::string line, int64_t nowUs);
  // A line a stranger's datagram from `ip` caused: charged to that source and the strangers' budget.
  void logStrangerLocked(std::string line, uint64_t source, int64_t nowUs);
  // Makes room for a pairing of `did` from `from`; false when the caps leave none.
  bool admitPairingLocked(const std::string& did, const net::Address& from);
  // Makes room under the cap of all pairings; false when every pairing is carried by the relay.
  bool admitInTotalLocked();
  // Drops the front entries of unusedOrder_ that are gone or used, so its front is a candidate.
  void pruneUnusedOrderLocked();
  void expireLocked(int64_t nowUs);
  net::Address rewriteLocked(const net::Address& a) const;

  std::unique_ptr<net::SocketLoop> loop_;  // null for a detached server; set once at creation
  net::Address address_;                   // set once at creation
  const AddressCookies cookies_;           // registrations, look-ups' address proofs, relay re-binds

  mutable std::mutex mu_;
  ServerConfig config_;                                // guarded by mu_
  std::map<std::string, Registration> registrations_;  // guarded by mu_
  // Cookies already spent per DID, kept past their validity so a replay is always refused; mu_.
  std::map<std::string, std::vector<std::pair<wire::Cookie, int64_t>>> usedCookies_;
  // The expiry looks only at what is due, never at every registration: registrations by the time
  // they may expire (checked again when reached, as a refresh moves the time on), and DIDs by
  // the time a spent cookie of theirs may be forgotten. Guarded by mu_.
  using DidDeadline = std::pair<int64_t, std::string>;
  std::priority_queue<DidDeadline, std::vector<DidDeadline>, std::greater<>> registrationExpiries_;
  std::priority_queue<DidDeadline, std::vector<DidDeadline>, std::greater<>> spentCookieExpiries_;
  std::unordered_map<uint64_t, Pairing> pairings_;                        // guarded by mu_
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> pendingLookups_;      // (viewer, nonce) -> id; mu_
  std::unordered_map<std::string, std::vector<uint64_t>> pairingsByDid_;  // guarded by mu_
  // Pairing ids by creation; entries of pairings gone or used are dropped when they reach the
  // front. Guarded by mu_.
  std::deque<uint64_t> unusedOrder_;
  // Pairings by the time they may expire (checked again when reached); guarded by mu_.
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> expiries_;
  RateLimiter lookupLimiter_;                  // guarded by mu_
  RateLimiter regLimiter_;                     // guarded by mu_
  RateLimiter rebindLimiter_;                  // guarded by mu_
  RateLimiter strangerLogLimiter_;             // guarded by mu_: log lines per source address
  TokenBucket strangerLogBudget_;              // guarded by mu_: lines anyone can cause, together
  TokenBucket logBudget_;                      // guarded by mu_: lines of authenticated events
  uint64_t logSuppressed_ = 0;                 // guarded by mu_: lines dropped since the last one written
  std::map<uint64_t, net::Address> rewrites_;  // guarded by mu_
  ServerStats stats_;                          // guarded by mu_
  std::vector<std::string> pendingLog_;        // guarded by mu_
  int64_t lastExpiryUs_ = 0;                   // loop thread only
  // Loop thread only: log lines taken from pendingLog_ with the sink, written after the sends.
  std::vector<std::string> loopLog_;
  std::function<void(const std::string&)> loopSink_;
};

// Pure. What the server tells an end that reads no IPv6 addresses (an older one): every IPv6
// address unset (it takes the relay) and no grant for an IPv6 TURN server.
void withoutIpv6(wire::Invite* invite);
void withoutIpv6(wire::LookupReply* reply);

}  // namespace p2p::server

#endif  // VOXA_P2P_SERVER_SERVER_H
