/*
 * Runs turnserver from a generated configuration in a temporary folder and probes it until it
 * answers. The constructor goes step by step (folder, secret, ports, configuration, child process,
 * probe) and stops at the first failure, leaving serving_ false. Traffic figures come from the log
 * file the server writes in that folder, so they can be read only while this object lives.
 */
#include "p2p/testing/coturn_process.h"

#include <sodium.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "turn/stun_message.h"

namespace p2p::testing {
namespace {

namespace fs = std::filesystem;

// sodium_bin2hex also writes a terminating NUL, hence the extra character that pop_back() removes:
// 16 bytes give 32 digits.
std::string randomHex(size_t bytes) {
  std::vector<uint8_t> b(bytes);
  randombytes_buf(b.data(), b.size());
  std::string hex(2 * bytes + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), b.data(), b.size());
  hex.pop_back();
  return hex;
}

net::Address loopbackAddress(CoturnProcess::Loopback loopback, uint16_t port) {
  return loopback == CoturnProcess::Loopback::kIpv6 ? net::ipv6Loopback(port)
                                                    : net::Address{net::kLoopback, port};
}

// Lets the system choose a port by binding port 0, then gives the socket up so that turnserver can
// bind the same number. Returns 0 when no socket opens.
uint16_t freeUdpPort(CoturnProcess::Loopback loopback) {
  auto s = net::UdpSocket::open(loopbackAddress(loopback, 0));
  return s ? s->localAddress().port : 0;
}

}  // namespace

bool CoturnProcess::installed() { return access(kExecutable, X_OK) == 0; }

CoturnProcess::CoturnProcess(Loopback loopback) : loopback_(loopback) {
  // An early return here or below leaves process_ null, which the destructor and pid() allow for.
  if (!installed() || sodium_init() < 0) return;
  char pattern[] = "/tmp/voxa-coturn-XXXXXX";
  if (!mkdtemp(pattern)) return;
  folder_ = pattern;
  secret_ = randomHex(16);
  port_ = freeUdpPort(loopback_);
  // Relay ports from a range above the usual ephemeral ones' start, picked per process.
  minRelayPort_ = static_cast<uint16_t>(30000 + (getpid() % 200) * 50);
  const fs::path dir = folder_;
  const char* ip = loopback_ == Loopback::kIpv6 ? "::1" : "127.0.0.1";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // turnserver starts. The relay range holds 50 ports, as wide as the step between pids: pid 12345
  // gives 12345 % 200 = 145, so ports 37250 to 37299.
  std::ofstream(dir / "turnserver.conf") << "listening-ip=" << ip << "\n"
                                         << "listening-port=" << port_ << "\n"
                                         << "relay-ip=" << ip << "\n"
                                         << "min-port=" << minRelayPort_ << "\n"
                                         << "max-port=" << maxRelayPort() << "\n"
                                         << "realm=voxa.test\n"
                                         << "use-auth-secret\n"
                                         << "static-auth-secret=" << secret_ << "\n"
                                         << "no-tls\nno-dtls\nno-tcp\nno-tcp-relay\nno-cli\n"
                                         << "allow-loopback-peers\nfingerprint\nverbose\n"
                                         << "no-stdout-log\nsimple-log\n"
                                         << "log-file=" << (dir / "turn.log").string() << "\n"
                                         << "pidfile=" << (dir / "turn.pid").string() << "\n"
                                         << "userdb=" << (dir / "turndb").string() << "\n";
  ChildOptions options;
  options.parentDeathSignal = SIGTERM;  // a killed test or benchmark leaves no server behind
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{kExecutable, "-c", (dir / "turnserver.conf").string()}, options);
  serving_ = process_->running() && waitUntilServing();
}

CoturnProcess::~CoturnProcess() {
  if (process_) process_->signalAndWait(SIGTERM, 3000);
  process_.reset();  // kills it if SIGTERM did not
  // Comes last because turnserver keeps its log and pid file here while it runs; folder_ is empty
  // when mkdtemp failed.
  if (!folder_.empty()) fs::remove_all(folder_);
}

net::Address CoturnProcess::address() const { return loopbackAddress(loopback_, port_); }

std::string CoturnProcess::secretFile(const std::string& secret) const {
  const fs::path path = fs::path(folder_) / ("secret-" + randomHex(4));
  std::ofstream(path) << secret << "\n";
  return path.string();
}

std::string CoturnProcess::log() const {
  std::ifstream in(fs::path(folder_) / "turn.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

uint64_t CoturnProcess::relayedPeerBytes() const {
  // "peer usage: realm=<...>, username=<...>, rp=N, rb=N, sp=N, sb=N" when an allocation ends.
  static const std::regex usage(R"(peer usage:.*rb=(\d+), sp=\d+, sb=(\d+))");
  uint64_t bytes = 0;
  std::istringstream in(log());
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    // The groups are the rb and sb fields: rb=1200 with sb=800 adds 2000. Lines of allocations
    // still open do not exist yet, so their traffic is not in the sum.
    if (std::regex_search(line, m, usage)) bytes += std::stoull(m[1]) + std::stoull(m[2]);
  }
  return bytes;
}

std::string CoturnProcess::version() {
  ChildOptions quiet;
  quiet.stderrFile = "/dev/null";
  ChildProcess child({kExecutable, "--version"}, quiet);
  return child.readLine(2000).value_or("?");
}

bool CoturnProcess::waitUntilServing() {
  auto s = net::UdpSocket::open(loopbackAddress(loopback_, 0));
  if (!s) return false;
  const wire::Bytes binding =
      turn::MessageBuilder(turn::Method::kBinding, turn::MessageClass::kRequest, turn::TransactionId{1})
          .finish();
  // Up to 100 rounds of at most 100 ms each make the 10 s limit. The request is sent anew each
  // round, since one sent before the server has bound its port is lost; a child that exits ends
  // the loop early.
  for (int i = 0; i < 100 && process_->running(); ++i) {
    s->sendTo(address(), binding.data(), binding.size());
    net::UdpSocket* sockets[] = {s.get()};
    if (net::waitReadable(sockets, 100'000)) {
      uint8_t buf[1500];
      net::Address from;
      const int n = s->recvFrom(buf, sizeof buf, &from);
      const auto m = n > 0 ? turn::parseStun({buf, static_cast<size_t>(n)}) : std::nullopt;
      if (m && m->is(turn::Method::kBinding, turn::MessageClass::kSuccess)) return true;
    }
  }
  return false;
}

}  // namespace p2p::testing
