// Simulated devices and viewers that speak the rendezvous server's real exchanges over loopback
// UDP: registration (RegRequest -> RegChallenge -> Register -> RegAck, HMACs under each DID's
// secret) and look-up (Lookup -> address proof -> Lookup with the cookie -> sealed answer, and the
// Invite at the device). Many sources, each kept under the server's per-address rate limits, a
// bounded number of exchanges in flight, and a time-out after which an exchange counts as lost.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "scale/loopback_socket.h"
#include "wire/messages.h"

namespace voxa::bench {

struct SimulatedDevice {
  std::string did;
  p2p::wire::Secret secret{};
};

enum class RendezvousExchange { kRegistration, kLookup };

struct LoadPlan {
  RendezvousExchange exchange = RendezvousExchange::kRegistration;
  Endpoint4 server;
  // Registration: each device once (a lost exchange is tried again). Look-up: asked for in turn.
  std::span<const SimulatedDevice> devices;
  // The sources this load sends from, in turn; owned by the caller, used only by this load.
  std::span<const std::unique_ptr<LoopbackSocket>> sources;
  double perSourcePerSecond = 4;  // exchanges a source starts per second (under the server's limit)
  size_t window = 64;             // exchanges in flight at most
  double seconds = 10;            // look-ups: how long to start new ones; registration: at most
  int64_t timeoutUs = 1'000'000;
  p2p::wire::Key viewerKey{};  // look-ups: the X25519 key the answers are sealed to
  int worker = 0;              // makes look-up nonces unique across loads
};

struct LoadFigures {
  uint64_t completed = 0;  // registrations acknowledged (accepted) or look-ups answered
  uint64_t refused = 0;    // registrations refused or with an answer that did not verify
  uint64_t timedOut = 0;
  uint64_t invites = 0;  // Invites that reached the simulated devices
  double seconds = 0;    // from the first exchange started to the last one ended
  LoadFigures& operator+=(const LoadFigures& o);
};

// Runs one load on the calling thread.
LoadFigures runLoad(const LoadPlan& plan);

// Blocking single exchanges for setting up sessions: true when the server accepted the
// registration from `socket`.
bool registerDevice(const LoopbackSocket& socket, const Endpoint4& server, const SimulatedDevice& device);
// A relay-only look-up of `did` from `socket`: the session id and key of the pairing made.
struct PairingAnswer {
  uint64_t sessionId = 0;
  p2p::wire::Key sessionKey{};
};
std::optional<PairingAnswer> lookUpRelayOnly(const LoopbackSocket& socket, const Endpoint4& server,
                                             const std::string& did, const p2p::wire::Key& serverPublic);

}  // namespace voxa::bench
