// coturn's turnserver as a child process on 127.0.0.1 for the benchmark: a configuration in the
// caller's folder (use-auth-secret with a random static-auth-secret, its own listening port and
// relay port range, no TLS, no CLI, a log file), answered Binding before it counts as started,
// stopped by the destructor.
#pragma once

#include <memory>
#include <string>

#include "scale/loopback_socket.h"
#include "scale/spawned_process.h"

namespace voxa::bench {

constexpr const char* kTurnServerProgram = "/usr/bin/turnserver";

class CoturnServer {
 public:
  // nullptr (and *error) when turnserver is missing or does not answer within 5 s.
  static std::unique_ptr<CoturnServer> start(const std::string& folder, std::string* error);
  ~CoturnServer() {
    if (process_) process_->stop();
  }

  Endpoint4 address() const { return address_; }
  pid_t pid() const { return process_->pid(); }
  const std::string& secret() const { return secret_; }
  std::string version() const { return version_; }

 private:
  CoturnServer() = default;
  std::unique_ptr<SpawnedProcess> process_;
  Endpoint4 address_;
  std::string secret_;
  std::string version_;
};

}  // namespace voxa::bench
