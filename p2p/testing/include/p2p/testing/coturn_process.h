// A real coturn TURN server as a child process on 127.0.0.1 (or ::1), for tests: its
// configuration, log, pid file and database in a temporary folder of its own, shared-secret
// credentials (use-auth-secret), UDP only, no TLS and no CLI, verbose user-space log; stopped and
// its folder removed by the destructor. Not thread-safe; owned by one test thread.
#ifndef VOXA_P2P_TESTING_COTURN_PROCESS_H
#define VOXA_P2P_TESTING_COTURN_PROCESS_H

#include <cstdint>
#include <memory>
#include <string>

#include "net/udp_socket.h"
#include "p2p/testing/child_process.h"

namespace p2p::testing {

class CoturnProcess {
 public:
  static constexpr const char* kExecutable = "/usr/bin/turnserver";
  // Whether coturn is installed (tests skip without it).
  static bool installed();
  // Which loopback coturn listens on and relays from (its relayed addresses are of that family).
  enum class Loopback : uint8_t { kIpv4, kIpv6 };
  // Starts turnserver with a fresh random secret on an ephemeral port and waits (up to 10 s)
  // until it answers a Binding request; serving() is false when it did not come up.
  explicit CoturnProcess(Loopback loopback = Loopback::kIpv4);
  // SIGTERM, then SIGKILL when it does not go; removes the folder.
  ~CoturnProcess();
  CoturnProcess(const CoturnProcess&) = delete;
  CoturnProcess& operator=(const CoturnProcess&) = delete;

  bool serving() const { return serving_; }
  net::Address address() const;
  const std::string& secret() const { return secret_; }
  const std::string& folder() const { return folder_; }
  // A file holding the secret as one word (for p2pserver --turn-secret-file).
  std::string secretFile(const std::string& secret) const;
  // The relayed addresses' ports are in [minRelayPort, maxRelayPort].
  uint16_t minRelayPort() const { return minRelayPort_; }
  uint16_t maxRelayPort() const { return static_cast<uint16_t>(minRelayPort_ + 49); }
  // The log so far.
  std::string log() const;
  // The bytes coturn counted as relayed to and from peers over all allocations it ended, as its
  // log's usage lines report them (received and sent).
  uint64_t relayedPeerBytes() const;
  // The server's process id (for /proc), -1 when it did not start.
  int pid() const { return process_ ? process_->pid() : -1; }
  // The installed turnserver's version line ("?" when it gives none).
  static std::string version();

 private:
  bool waitUntilServing();
  Loopback loopback_;
  std::string folder_;
  std::string secret_;
  uint16_t port_ = 0;
  uint16_t minRelayPort_ = 0;
  std::unique_ptr<ChildProcess> process_;
  bool serving_ = false;
};

}  // namespace p2p::testing

#endif  // VOXA_P2P_TESTING_COTURN_PROCESS_H
