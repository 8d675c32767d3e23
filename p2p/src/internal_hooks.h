// Library internals that test support code may reach; not part of the public interface.
#ifndef VOXA_P2P_INTERNAL_HOOKS_H
#define VOXA_P2P_INTERNAL_HOOKS_H

#include <array>
#include <cstdint>
#include <string>

#include "net/udp_socket.h"

namespace p2p::internal {

// Any thread. The address the listener's socket is bound to; false for an unknown handle.
bool listenerLocalAddress(int32_t listener, net::Address* out);

enum class TurnUse : uint8_t {
  kNone,     // no TURN server was granted
  kCarries,  // the session runs through the TURN allocation (its relayed address is the remote)
  kFailed,   // the TURN path failed and the session took another one
};

struct SessionStats {
  uint64_t dataSent = 0;
  uint64_t retransmits = 0;
  uint64_t dataReceived = 0;
  uint64_t duplicates = 0;
  uint64_t acksSent = 0;
  uint32_t srttUs = 0;
  double pacingBytesPerSecond = 0;
  uint64_t bytesInFlight = 0;
  uint64_t queued = 0;
  // What became of a granted TURN path, and why it was not taken ("TURN server a.b.c.d:port:
  // ... error 401"; empty when none was granted or it carries the session). turnError is the TURN
  // server's error code then (401: credentials refused; 0: no answer, not ready in time or declined).
  TurnUse turnUse = TurnUse::kNone;
  uint16_t turnError = 0;
  std::string turnFailure;
};

// Any thread. Replaces the rendezvous server's public key built into the library, for tests that
// run a server with a key pair of their own; affects look-ups that start afterwards.
void setServerPublicKey(const std::array<uint8_t, 32>& key);

// Any thread. Test hook: moves the clock of the listener's limit on security-code attempts `us`
// ahead (locks of minutes on a virtual clock); false for an unknown handle.
bool advanceAttemptClock(int32_t listener, int64_t us);

// Any thread. Counters of an open session (for benchmarks and diagnosis); false when unknown.
bool getSessionStats(int32_t session, SessionStats* out);

}  // namespace p2p::internal

#endif  // VOXA_P2P_INTERNAL_HOOKS_H
