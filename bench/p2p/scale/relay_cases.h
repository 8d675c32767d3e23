// The relay cases: N one-way streams straight over loopback (the harness's own floor), through a
// p2pserver's relay (pairings made by the real registration and relay-only look-up), and through
// coturn (one TurnClient allocation with a permission and a channel per stream).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "scale/loopback_socket.h"
#include "scale/relay_streams.h"
#include "scale/rendezvous_load.h"

namespace voxa::bench {

struct P2pServerRelay {
  Endpoint4 address;
  pid_t pid = -1;
  p2p::wire::Key publicKey{};
  const std::vector<SimulatedDevice>* devices = nullptr;  // one per stream, known to the server
};

struct TurnRelay {
  Endpoint4 address;
  pid_t pid = -1;
  std::string secret;  // coturn's static-auth-secret
};

// nullopt (and *error) when the streams could not be set up.
std::optional<StreamFigures> runDirect(size_t streams, const StreamPlan& plan, std::string* error);
std::optional<StreamFigures> runThroughP2pServer(size_t streams, const P2pServerRelay& relay, StreamPlan plan,
                                                 std::string* error);
std::optional<StreamFigures> runThroughTurn(size_t streams, const TurnRelay& relay, StreamPlan plan,
                                            std::string* error);

}  // namespace voxa::bench
