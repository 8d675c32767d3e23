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

DeviceSecret RandomSecret() {
  if (sodium_init() < 0) std::abort();
  DeviceSecret secret{};
  randombytes_buf(secret.data(), secret.size());
  return secret;
}

std::string InitStringForLocalPort(uint16_t port) {
  return wire::EncodeInitString({net::Address{net::kLoopback, port}}).value_or("");
}

TestServer::TestServer(const TestServerOptions& options) {
  std::string pattern = (std::filesystem::temp_directory_path() / "p2ptest-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
  folder_ = pattern;
  secretsFile_ = folder_ + "/secrets.txt";
  WriteSecretsLocked();
  server::ServerConfig config;
  config.listen = net::Address{net::kLoopback, 0};
  config.relayEnabled = options.relayEnabled;
  config.registrationTtlMs = options.registrationTtlMs;
  config.lookupsPerSecond = options.lookupsPerSecond;
  config.lookupBurst = options.lookupBurst;
  if (options.verbose) {
    config.log = [](const std::string& line) { std::fprintf(stderr, "[server] %s\n", line.c_str()); };
  } else {
    config.log = [](const std::string&) {};
  }
  std::string error;
  config.secrets = server::LoadSecretsFile(secretsFile_, &error).value();
  server_ = server::Server::Create(std::move(config));
  if (!server_) throw std::runtime_error("cannot start the rendezvous server");
  server_->Start();
}

TestServer::~TestServer() {
  server_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

DeviceSecret TestServer::AddDevice(const std::string& did) {
  const DeviceSecret secret = RandomSecret();
  AddDevice(did, secret);
  return secret;
}

void TestServer::AddDevice(const std::string& did, const DeviceSecret& secret) {
  secrets_[did] = secret;
  WriteSecretsLocked();
  server_->ReplaceSecrets(secrets_);
}

void TestServer::WriteSecretsLocked() {
  std::ofstream file(secretsFile_, std::ios::trunc);
  file << "# DID and secret, written by TestServer\n";
  for (const auto& [did, secret] : secrets_) file << server::FormatSecretLine(did, secret) << "\n";
}

std::string TestServer::InitString() const { return InitStringForLocalPort(Port()); }

uint16_t TestServer::Port() const { return server_->address().port; }

uint16_t TestServer::ListenerPort(int32_t listener) {
  net::Address address;
  return internal::ListenerLocalAddress(listener, &address) ? address.port : 0;
}

bool TestServer::RouteDeviceThrough(int32_t listener, uint16_t proxyPort) {
  const uint16_t port = ListenerPort(listener);
  if (port == 0) return false;
  server_->SetDeviceAddressRewrite(net::Address{net::kLoopback, port},
                                   net::Address{net::kLoopback, proxyPort});
  return true;
}

ServerProcess::ServerProcess(const std::string& secretsFile, const std::vector<std::string>& extraArgs)
    : process_([&] {
        std::vector<std::string> argv = {P2P_SERVER_EXECUTABLE, "--secrets", secretsFile, "--listen",
                                         "127.0.0.1:0"};
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        return argv;
      }()) {
  const auto line = process_.ReadLine(5000);
  const std::string prefix = "p2pserver listening on ";
  if (!line || line->rfind(prefix, 0) != 0) return;
  const std::string rest = line->substr(prefix.size());
  const auto address = net::Address::Parse(rest.substr(0, rest.find(' ')));
  if (address) port_ = address->port;
}

}  // namespace p2p::testing
