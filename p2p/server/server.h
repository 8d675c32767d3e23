// The rendezvous and relay server. Devices register their DID (HMAC-SHA256 under a per-DID secret
// over a fresh server cookie, so a captured registration cannot be replayed); viewers look a DID
// up; the server pairs the two under a random 64-bit session id, tells each side the other's
// public and local addresses, and relays the session's datagrams between exactly those two
// addresses when no direct path comes up. All state of a pairing lives in the server that made
// it, so several servers named in the initialisation string can share the load.
#ifndef VOXA_P2P_SERVER_SERVER_H
#define VOXA_P2P_SERVER_SERVER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/udp_socket.h"
#include "wire/messages.h"

namespace p2p::server {

using Secrets = std::map<std::string, wire::Secret>;

// Parses lines "DID <64 hex digits>"; '#' starts a comment. nullopt and *error on a bad line.
std::optional<Secrets> parseSecrets(std::string_view text, std::string* error);
std::optional<Secrets> loadSecretsFile(const std::string& path, std::string* error);
std::string formatSecretLine(const std::string& did, const wire::Secret& secret);

struct ServerConfig {
  net::Address listen{net::kLoopback, 0};
  Secrets secrets;
  uint32_t registrationTtlMs = 20000;  // a registration not refreshed this long is dropped
  double lookupsPerSecond = 5;         // new look-ups per source IPv4 address
  double lookupBurst = 20;
  bool relayEnabled = true;
  uint32_t pairingIdleMs = 60000;  // a pairing without traffic through the server this long is dropped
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
};

class Server {
 public:
  // Binds the socket; nullptr when the address is taken. The loop starts with start() or run().
  static std::unique_ptr<Server> create(ServerConfig config);
  // Stops and joins the loop thread (never call from the loop itself).
  ~Server();

  net::Address address() const { return socket_->localAddress(); }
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

 private:
  struct Registration {
    net::Address address;
    net::Address local;
    uint8_t flags = 0;
    int64_t expiresUs = 0;
  };
  struct Pairing {
    std::string did;
    net::Address viewer;
    net::Address device;
    int64_t lastActiveUs = 0;
    uint64_t nonce = 0;
  };
  struct Bucket {
    double tokens = 0;
    int64_t lastUs = 0;
  };
  using Outbox = std::vector<std::pair<net::Address, wire::Bytes>>;

  Server(std::unique_ptr<net::UdpSocket> socket, std::unique_ptr<net::UdpSocket> waker, ServerConfig config);
  void handleLocked(const net::Address& from, std::span<const uint8_t> data, int64_t nowUs, Outbox& out);
  void onRegRequest(const net::Address& from, wire::ByteReader& r, int64_t nowUs, Outbox& out);
  void onRegister(const net::Address& from, std::span<const uint8_t> raw, wire::ByteReader& r, int64_t nowUs,
                  Outbox& out);
  void onLookup(const net::Address& from, wire::ByteReader& r, int64_t nowUs, Outbox& out);
  void onSessionDatagram(const net::Address& from, std::span<const uint8_t> raw, int64_t nowUs, Outbox& out);
  void answerLookupLocked(uint64_t id, const Pairing& p, const net::Address& viewerLocal, Outbox& out);
  bool takeLookupToken(uint32_t ip, int64_t nowUs);
  wire::Cookie makeCookie(const net::Address& from, const std::string& did, int64_t epoch,
                          const uint8_t* nonce) const;
  bool cookieIsFresh(const wire::Cookie& cookie, const net::Address& from, const std::string& did,
                     int64_t nowUs) const;
  void expireLocked(int64_t nowUs);
  net::Address rewriteLocked(const net::Address& a) const;

  const std::unique_ptr<net::UdpSocket> socket_;
  const std::unique_ptr<net::UdpSocket> waker_;
  std::array<uint8_t, 32> cookieKey_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;

  mutable std::mutex mu_;
  ServerConfig config_;                                // guarded by mu_
  std::map<std::string, Registration> registrations_;  // guarded by mu_
  // Cookies already spent per DID, kept past their validity so a replay is always refused; mu_.
  std::map<std::string, std::vector<std::pair<wire::Cookie, int64_t>>> usedCookies_;
  std::unordered_map<uint64_t, Pairing> pairings_;                    // guarded by mu_
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> pendingLookups_;  // (viewer, nonce) -> id; mu_
  std::unordered_map<uint32_t, Bucket> buckets_;                      // guarded by mu_
  std::map<uint64_t, net::Address> rewrites_;                         // guarded by mu_
  ServerStats stats_;                                                 // guarded by mu_
  std::vector<std::string> pendingLog_;                               // guarded by mu_
  int64_t lastExpiryUs_ = 0;                                          // loop thread only
};

}  // namespace p2p::server

#endif  // VOXA_P2P_SERVER_SERVER_H
