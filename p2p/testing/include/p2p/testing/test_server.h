// Test support for code that uses the transport: a rendezvous server running in-process on
// 127.0.0.1:0 with a temporary secrets file and key file, and the p2pserver program run as a
// child process.
#ifndef VOXA_P2P_TESTING_TEST_SERVER_H
#define VOXA_P2P_TESTING_TEST_SERVER_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "p2p/testing/child_process.h"
#include "server/server.h"

namespace p2p::testing {

using DeviceSecret = std::array<uint8_t, 32>;

// A fresh random device secret.
DeviceSecret randomSecret();
// The initialisation string that names one server on 127.0.0.1:port.
std::string initStringForLocalPort(uint16_t port);

struct TestServerOptions {
  bool relayEnabled = true;
  uint32_t registrationTtlMs = 20000;
  // Generous by default so tests that connect often are not limited; rate-limit tests lower them.
  double lookupsPerSecond = 1000;
  double lookupBurst = 1000;
  double regRequestsPerSecond = 1000;
  double regRequestBurst = 1000;
  // Log lines go to standard error when true, are dropped otherwise.
  bool verbose = false;
  // The server's long-term key pair: false takes the build's demo pair (so viewers in child
  // processes, built with its public half, can connect), true one made at run time for this
  // process. Either way the library in this process is told the public half.
  bool runtimeKey = false;
  // TURN servers and the secret to mint credentials with, handed to both ends of each pairing.
  server::TurnRelays turn;
  // Listen on [::1] instead of 127.0.0.1 (initString() then names [::1]).
  bool ipv6 = false;
};

// The key pair made at run time for this process (the same for every call).
const wire::BoxKeyPair& runtimeServerKey();

// A server running on its own thread in this process. Thread-safe.
class TestServer {
 public:
  explicit TestServer(const TestServerOptions& options = {});
  // Stops the server and removes its temporary folder.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Generates a secret for `did`, adds it to the secrets file and to the running server.
  DeviceSecret addDevice(const std::string& did);
  // Adds `did` with a given secret.
  void addDevice(const std::string& did, const DeviceSecret& secret);
  // The initialisation string naming this server (address()).
  std::string initString() const;
  uint16_t port() const;
  // Where the server listens: 127.0.0.1 or [::1], on port().
  net::Address address() const;
  const std::string& secretsFile() const { return secretsFile_; }
  // A file with the server's secret key, for p2pserver --key.
  const std::string& keyFile() const { return keyFile_; }
  const wire::Key& publicKey() const { return keys_.publicKey; }
  server::ServerStats stats() const { return server_->stats(); }
  // Viewers are told to reach the device listener `listener` (a P2P_Listen_Start handle in this
  // process) at 127.0.0.1:proxyPort instead: the hook that puts an impairment proxy in the path.
  // False for an unknown listener.
  bool routeDeviceThrough(int32_t listener, uint16_t proxyPort);
  // The address of a listener's socket in this process (the target for a proxy); port 0 if unknown.
  static uint16_t listenerPort(int32_t listener);

 private:
  void writeSecretsLocked();
  std::string folder_;
  std::string secretsFile_;
  std::string keyFile_;
  wire::BoxKeyPair keys_;
  server::Secrets secrets_;
  std::unique_ptr<server::Server> server_;
};

// The p2pserver program as a child process on 127.0.0.1 and an ephemeral port.
class ServerProcess {
 public:
  // Starts p2pserver with `secretsFile`, the secret key in `keyFile` and extra arguments; port()
  // is 0 when it did not start.
  ServerProcess(const std::string& secretsFile, const std::string& keyFile,
                const std::vector<std::string>& extraArgs = {});
  uint16_t port() const { return port_; }
  std::string initString() const { return initStringForLocalPort(port_); }
  ChildProcess& process() { return process_; }

 private:
  ChildProcess process_;
  uint16_t port_ = 0;
};

}  // namespace p2p::testing

#endif  // VOXA_P2P_TESTING_TEST_SERVER_H
