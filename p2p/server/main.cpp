// p2pserver: the rendezvous and relay server as a program.
//   p2pserver --secrets FILE --key FILE [--listen IP:PORT] [--no-relay] [--lookup-rate N]
//             [--lookup-burst N] [--registration-ttl-ms N]
//             [--turn HOST:PORT ... --turn-secret-file FILE [--turn-credential-seconds N]]
// --key names the file with the server's long-term X25519 secret key (64 hex digits); viewers are
// built with its public half (p2pkeygen makes a pair).
// --turn (repeatable) names TURN servers sharing the static-auth-secret in --turn-secret-file; both
// ends of every pairing get one of them with credentials in their sealed answers.
// --listen takes a.b.c.d:port or [v6]:port; by default the server listens on port 32108 of every
// address of both families (one dual-stack socket), and pairs and relays ends of either family.
// Prints "p2pserver listening on IP:PORT" once bound. SIGINT/SIGTERM end it cleanly (exit 0),
// SIGHUP reloads the secrets file.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "server/server.h"

namespace {

volatile std::sig_atomic_t gStop = 0;
volatile std::sig_atomic_t gReload = 0;

void onStopSignal(int) { gStop = 1; }
void onReloadSignal(int) { gReload = 1; }

void installSignals() {
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = onReloadSignal;
  sigaction(SIGHUP, &sa, nullptr);
}

int usage() {
  std::fprintf(
      stderr,
      "usage: p2pserver --secrets FILE --key FILE [--listen IP:PORT] [--no-relay] [--lookup-rate N]\n"
      "                 [--lookup-burst N] [--registration-ttl-ms N]\n"
      "                 [--turn HOST:PORT ... --turn-secret-file FILE [--turn-credential-seconds N]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  p2p::server::ServerConfig config;
  config.listen = p2p::net::Address{0, 32108};  // every address of both families
  std::string secretsPath;
  std::string keyPath;
  std::string turnSecretPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--secrets" && hasValue) {
      secretsPath = argv[++i];
    } else if (arg == "--key" && hasValue) {
      keyPath = argv[++i];
    } else if (arg == "--listen" && hasValue) {
      const auto address = p2p::net::resolve(argv[++i]);
      if (!address) return usage();
      config.listen = *address;
    } else if (arg == "--no-relay") {
      config.relayEnabled = false;
    } else if (arg == "--lookup-rate" && hasValue) {
      config.lookupsPerSecond = std::atof(argv[++i]);
    } else if (arg == "--lookup-burst" && hasValue) {
      config.lookupBurst = std::atof(argv[++i]);
    } else if (arg == "--registration-ttl-ms" && hasValue) {
      config.registrationTtlMs = static_cast<uint32_t>(std::atol(argv[++i]));
    } else if (arg == "--turn" && hasValue) {
      const auto address = p2p::net::resolve(argv[++i]);
      if (!address) return usage();
      config.turn.servers.push_back(*address);
    } else if (arg == "--turn-secret-file" && hasValue) {
      turnSecretPath = argv[++i];
    } else if (arg == "--turn-credential-seconds" && hasValue) {
      const long seconds = std::atol(argv[++i]);
      if (seconds < 60) return usage();
      config.turn.credentialSeconds = static_cast<uint32_t>(seconds);
    } else {
      return usage();
    }
  }
  if (secretsPath.empty() || keyPath.empty()) return usage();
  if (config.turn.servers.empty() != turnSecretPath.empty()) {
    std::fprintf(stderr, "p2pserver: --turn and --turn-secret-file go together\n");
    return 2;
  }
  std::string error;
  if (!turnSecretPath.empty()) {
    auto secret = p2p::server::loadTurnSecretFile(turnSecretPath, &error);
    if (!secret) {
      std::fprintf(stderr, "p2pserver: %s\n", error.c_str());
      return 1;
    }
    config.turn.secret = std::move(*secret);
  }
  auto key = p2p::server::loadServerKeyFile(keyPath, &error);
  if (!key) {
    std::fprintf(stderr, "p2pserver: %s\n", error.c_str());
    return 1;
  }
  config.secretKey = *key;
  p2p::wire::wipe(*key);
  auto secrets = p2p::server::loadSecretsFile(secretsPath, &error);
  if (!secrets) {
    std::fprintf(stderr, "p2pserver: %s\n", error.c_str());
    return 1;
  }
  config.secrets = std::move(*secrets);
  const size_t didCount = config.secrets.size();
  const size_t turnCount = config.turn.servers.size();
  auto server = p2p::server::Server::create(std::move(config));
  if (!server) {
    std::fprintf(stderr, "p2pserver: cannot bind the listening address\n");
    return 1;
  }
  installSignals();
  std::printf("p2pserver listening on %s (%zu DIDs)\n", server->address().toString().c_str(), didCount);
  if (turnCount > 0) std::fprintf(stderr, "p2pserver: pairings get one of %zu TURN servers\n", turnCount);
  std::fflush(stdout);
  server->start();
  while (!gStop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (gReload) {
      gReload = 0;
      if (auto reloaded = p2p::server::loadSecretsFile(secretsPath, &error)) {
        server->replaceSecrets(std::move(*reloaded));
        std::fprintf(stderr, "p2pserver: secrets reloaded\n");
      } else {
        std::fprintf(stderr, "p2pserver: reload failed: %s\n", error.c_str());
      }
    }
  }
  server.reset();
  std::fprintf(stderr, "p2pserver: stopped\n");
  return 0;
}
