/*
 * Hands out hole-punching targets in timed rounds until too many of them pass without authentic
 * word from the peer.
 */
#include "transport/direct_attempt.h"

namespace p2p::transport {

DirectAttempt::DirectAttempt(const NamedAddresses& named, int64_t firstRoundUs, int maxUnansweredRounds)
    : named_(named), nextRoundUs_(firstRoundUs), maxUnansweredRounds_(maxUnansweredRounds) {}

std::vector<net::Address> DirectAttempt::dueProbes(int64_t nowUs) {
  if (nowUs < nextRoundUs_) return {};
  // Counted from the call, so late rounds are not caught up: due at 100 ms, called at 130, next at
  // 180.
  nextRoundUs_ = nowUs + kProbeIntervalUs;
  if (unansweredRounds_ >= maxUnansweredRounds_) return {};
  ++unansweredRounds_;
  std::vector<net::Address> to{named_.peerPublic};
  if (named_.lanWorthProbing()) to.push_back(named_.peerLocal);
  return to;
}

}  // namespace p2p::transport
