// Hole punching toward the addresses the server named for the peer. Pure logic, used by both ends
// of a session while it sets up: the owner asks which probes are due and tells it when anything
// authentic came from the peer. Toward addresses nothing authentic has answered, probing stops
// after the direct attempt, so a named address that is not the peer hears only a few probes.
#ifndef VOXA_P2P_TRANSPORT_DIRECT_ATTEMPT_H
#define VOXA_P2P_TRANSPORT_DIRECT_ATTEMPT_H

#include <cstdint>
#include <vector>

#include "net/udp_socket.h"

namespace p2p::transport {

inline constexpr int64_t kProbeIntervalUs = 50'000;

// Where the server that paired a session said the peer is, and where it saw us.
struct NamedAddresses {
  net::Address peerPublic;
  net::Address peerLocal;  // the peer's LAN address (unset: none named)
  net::Address selfPublic;
  // True for the peer's public address and its LAN address.
  bool names(const net::Address& a) const { return a == peerPublic || (peerLocal.isSet() && a == peerLocal); }
  // A LAN address is worth a probe only behind the same public address; anywhere else it would
  // send probes to whatever host the named address happens to be.
  bool lanWorthProbing() const {
    return peerLocal.isSet() && !(peerLocal == peerPublic) && peerPublic.sameHost(selfPublic);
  }
};

// Not thread-safe: the owner's lock guards it.
class DirectAttempt {
 public:
  DirectAttempt() = default;
  // Probes `named` from firstRoundUs on, one round every kProbeIntervalUs, for at most
  // `maxUnansweredRounds` rounds after anything authentic last came from the peer.
  DirectAttempt(const NamedAddresses& named, int64_t firstRoundUs, int maxUnansweredRounds);
  // The addresses to probe at nowUs: none before the next round is due or once the unanswered
  // rounds are used up; a due round arms the next one.
  std::vector<net::Address> dueProbes(int64_t nowUs);
  // Something authentic came from the peer: the rounds count again from zero.
  void onAuthentic() { unansweredRounds_ = 0; }
  // When dueProbes next has something to do (a round, even one that sends nothing, keeps this
  // ticking while the attempt lasts, so the owner looks at its other timers too).
  int64_t nextRoundUs() const { return nextRoundUs_; }
  const NamedAddresses& named() const { return named_; }

 private:
  NamedAddresses named_;
  int64_t nextRoundUs_ = INT64_MAX;
  int maxUnansweredRounds_ = 0;
  int unansweredRounds_ = 0;
};

}  // namespace p2p::transport

#endif  // VOXA_P2P_TRANSPORT_DIRECT_ATTEMPT_H
