/*
 * Launches turnserver and hands it over only once it has answered over UDP. start writes a
 * configuration with a fresh secret and port choices, spawns the program on it, and sends Binding
 * requests until a success response arrives, the process ends or the tries run out. Both failure
 * paths set *error and return nullptr; dropping the half-built object there stops a process
 * already spawned.
 */
#include "scale/coturn_server.h"

#include <poll.h>
#include <sodium.h>
#include <unistd.h>

#include <fstream>

#include "turn/stun_message.h"

namespace voxa::bench {
namespace {

std::string randomHex(size_t bytes) {
  std::vector<uint8_t> b(bytes);
  randombytes_buf(b.data(), b.size());
  // sodium_bin2hex also writes a terminating zero, so 16 bytes need 33 characters here; pop_back
  // then leaves the 32 hex digits.
  std::string hex(2 * bytes + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), b.data(), b.size());
  hex.pop_back();
  return hex;
}

// Binding requests until one is answered (coturn takes a moment to open its listener).
bool answersBinding(const Endpoint4& server, SpawnedProcess& process) {
  auto socket = LoopbackSocket::open(kLoopbackIp);
  if (!socket) return false;
  const auto binding =
      p2p::turn::MessageBuilder(p2p::turn::Method::kBinding, p2p::turn::MessageClass::kRequest, {}).finish();
  // 50 tries of up to 100 ms each make the 5 s limit; a child that exits ends the wait early.
  for (int i = 0; i < 50 && process.running(); ++i) {
    socket->sendTo(server, binding.data(), binding.size());
    pollfd pfd{socket->fd(), POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    uint8_t buffer[1500];
    const int n = socket->recvFrom(buffer, sizeof buffer, nullptr);
    // A failed read, an empty datagram or an unparsable one uses up this try and leads to the next
    // request.
    const auto m = n > 0 ? p2p::turn::parseStun({buffer, static_cast<size_t>(n)}) : std::nullopt;
    if (m && m->is(p2p::turn::Method::kBinding, p2p::turn::MessageClass::kSuccess)) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<CoturnServer> CoturnServer::start(const std::string& folder, std::string* error) {
  if (access(kTurnServerProgram, X_OK) != 0) {
    *error = std::string(kTurnServerProgram) + " is not installed";
    return nullptr;
  }
  std::unique_ptr<CoturnServer> server(new CoturnServer);
  server->secret_ = randomHex(16);
  // A free port for the listener (released for coturn to take), and relay ports below the
  // kernel's ephemeral range, picked per process so parallel runs do not collide.
  const uint16_t port = [] {
    // The probe's destructor closes the socket when the lambda returns, so the port is free again
    // before turnserver is spawned.
    auto probe = LoopbackSocket::open(kLoopbackIp);
    return probe ? probe->local().port : uint16_t{0};
  }();
  // Ten blocks of 250 ports: pid 12347 gives 30000 + 7 * 250 = 31750, so ports 31750 to 31999. The
  // highest block ends at 32499.
  const int minRelayPort = 30000 + (getpid() % 10) * 250;
  const std::string config = folder + "/turnserver.conf";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before turnserver reads it.
  std::ofstream(config) << "listening-ip=127.0.0.1\n"
                        << "listening-port=" << port << "\n"
                        << "relay-ip=127.0.0.1\n"
                        << "min-port=" << minRelayPort << "\n"
                        << "max-port=" << minRelayPort + 249 << "\n"
                        << "realm=voxa.bench\n"
                        << "use-auth-secret\n"
                        << "static-auth-secret=" << server->secret_ << "\n"
                        << "no-tls\nno-dtls\nno-tcp\nno-tcp-relay\nno-cli\n"
                        << "allow-loopback-peers\nfingerprint\n"
                        << "no-stdout-log\nsimple-log\n"
                        << "log-file=" << folder << "/turn.log\n"
                        << "pidfile=" << folder << "/turn.pid\n"
                        << "userdb=" << folder << "/turndb\n";
  server->address_ = {kLoopbackIp, port};
  server->process_ = std::make_unique<SpawnedProcess>(
      std::vector<std::string>{kTurnServerProgram, "-c", config}, folder + "/turn.stderr");
  if (server->process_->pid() <= 0 || !answersBinding(server->address_, *server->process_)) {
    *error = "turnserver did not answer on 127.0.0.1:" + std::to_string(port) + " (log in " + folder + ")";
    return nullptr;
  }
  SpawnedProcess version({kTurnServerProgram, "--version"}, "/dev/null");
  server->version_ = version.readLine(2000).value_or("?");
  return server;
}

}  // namespace voxa::bench
