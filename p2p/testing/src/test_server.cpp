/*
 * Runs a rendezvous server on the loopback address for tests, either inside the test process or as
 * a child process. The in-process form builds its configuration from a key pair, the caller's
 * options and a secrets file in a temporary folder. Adding a device rewrites that file and then
 * hands the running server the whole map. The child-process form learns its port from the line the
 * program prints.
 */
#include "p2p/testing/test_server.h"

#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "internal_hooks.h"
#include "wire/init_string.h"

namespace p2p::testing {

DeviceSecret randomSecret() {
  if (sodium_init() < 0) std::abort();
  DeviceSecret secret{};
  randombytes_buf(secret.data(), secret.size());
  return secret;
}

// The function-local static makes one pair on first use, so later calls in the process get the
// same key.
const wire::BoxKeyPair& runtimeServerKey() {
  static const wire::BoxKeyPair pair = [] {
    if (sodium_init() < 0) std::abort();
    return wire::newBoxKeyPair();
  }();
  return pair;
}

namespace {

// The key file is tried only when runtimeKey is false and a path is configured; if loading fails,
// the runtime pair is used.
wire::BoxKeyPair chooseServerKey(bool runtimeKey) {
  const std::string demoFile = P2P_DEMO_SERVER_KEY_FILE;
  if (!runtimeKey && !demoFile.empty()) {
    std::string error;
    if (auto secret = server::loadServerKeyFile(demoFile, &error)) {
      wire::BoxKeyPair pair{wire::boxPublicKey(*secret), *secret};
      // Must follow the construction of pair, which has taken its own copy of the secret.
      wire::wipe(*secret);
      return pair;
    }
  }
  return runtimeServerKey();
}

}  // namespace

std::string initStringForLocalPort(uint16_t port) {
  return wire::encodeInitString({net::Address{net::kLoopback, port}}).value_or("");
}

TestServer::TestServer(const TestServerOptions& options) {
  std::string pattern = (std::filesystem::temp_directory_path() / "p2ptest-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
  folder_ = pattern;
  secretsFile_ = folder_ + "/secrets.txt";
  keyFile_ = folder_ + "/server.key";
  // The file has to exist before loadSecretsFile reads it below.
  writeSecretsLocked();
  keys_ = chooseServerKey(options.runtimeKey);
  {
    // The enclosing block closes the stream, so the key is written out before the server starts.
    std::ofstream key(keyFile_, std::ios::trunc);
    key << server::formatServerKey(keys_.secretKey) << "\n";
  }
  internal::setServerPublicKey(keys_.publicKey);
  server::ServerConfig config;
  // Port 0 lets the system pick a free port; address() and port() ask the server for the address.
  config.listen = options.ipv6 ? net::ipv6Loopback(0) : net::Address{net::kLoopback, 0};
  config.relayEnabled = options.relayEnabled;
  config.turn = options.turn;
  config.registrationTtlMs = options.registrationTtlMs;
  config.lookupsPerSecond = options.lookupsPerSecond;
  config.lookupBurst = options.lookupBurst;
  config.regRequestsPerSecond = options.regRequestsPerSecond;
  config.regRequestBurst = options.regRequestBurst;
  config.secretKey = keys_.secretKey;
  if (options.verbose) {
    config.log = [](const std::string& line) { std::fprintf(stderr, "[server] %s\n", line.c_str()); };
  } else {
    config.log = [](const std::string&) {};
  }
  std::string error;
  config.secrets = server::loadSecretsFile(secretsFile_, &error).value();
  server_ = server::Server::create(std::move(config));
  if (!server_) throw std::runtime_error("cannot start the rendezvous server");
  server_->start();
}

TestServer::~TestServer() {
  // The server goes first, before its key is wiped and its folder removed.
  server_.reset();
  wire::wipe(keys_.secretKey);
  std::error_code ignored;
  // The error_code overload reports a failed removal without throwing a filesystem error out of
  // the destructor.
  std::filesystem::remove_all(folder_, ignored);
}

DeviceSecret TestServer::addDevice(const std::string& did) {
  const DeviceSecret secret = randomSecret();
  addDevice(did, secret);
  return secret;
}

// An existing entry for the same did is overwritten.
void TestServer::addDevice(const std::string& did, const DeviceSecret& secret) {
  secrets_[did] = secret;
  writeSecretsLocked();
  server_->replaceSecrets(secrets_);
}

void TestServer::writeSecretsLocked() {
  std::ofstream file(secretsFile_, std::ios::trunc);
  file << "# DID and secret, written by TestServer\n";
  for (const auto& [did, secret] : secrets_) file << server::formatSecretLine(did, secret) << "\n";
}

std::string TestServer::initString() const { return wire::encodeInitString({address()}).value_or(""); }

net::Address TestServer::address() const { return server_->address(); }

uint16_t TestServer::port() const { return server_->address().port; }

uint16_t TestServer::listenerPort(int32_t listener) {
  net::Address address;
  return internal::listenerLocalAddress(listener, &address) ? address.port : 0;
}

// Returns false, leaving the server untouched, when the listener has no known port.
bool TestServer::routeDeviceThrough(int32_t listener, uint16_t proxyPort) {
  const uint16_t port = listenerPort(listener);
  if (port == 0) return false;
  server_->setDeviceAddressRewrite(net::Address{net::kLoopback, port},
                                   net::Address{net::kLoopback, proxyPort});
  return true;
}

// port_ keeps its initial value if no line arrives, the prefix differs or the address does not
// parse.
ServerProcess::ServerProcess(const std::string& secretsFile, const std::string& keyFile,
                             const std::vector<std::string>& extraArgs)
    : process_([&] {
        std::vector<std::string> argv = {
            P2P_SERVER_EXECUTABLE, "--secrets", secretsFile, "--key", keyFile, "--listen", "127.0.0.1:0"};
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        return argv;
      }()) {
  const auto line = process_.readLine(5000);
  const std::string prefix = "p2pserver listening on ";
  // rfind with position 0 matches only at the start of the line.
  if (!line || line->rfind(prefix, 0) != 0) return;
  const std::string rest = line->substr(prefix.size());
  const auto address = net::Address::parse(rest.substr(0, rest.find(' ')));
  if (address) port_ = address->port;
}

}  // namespace p2p::testing
