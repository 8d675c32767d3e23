// Round-trip estimate of a session: smoothed value and variation (RFC 6298 weights), the minimum
// over the last ten seconds, and the retransmission time-out derived from them. Pure logic.
#ifndef VOXA_P2P_TRANSPORT_RTT_ESTIMATOR_H
#define VOXA_P2P_TRANSPORT_RTT_ESTIMATOR_H

#include <cstdint>
#include <limits>

namespace p2p::transport {

// Not thread-safe: owned by one Connection.
class RttEstimator {
 public:
  // Seeds all three estimates from the handshake; later samples replace the seed.
  void seed(int64_t rttUs);
  // Takes one measured round trip (> 0) taken at `nowUs`.
  void addSample(int64_t sampleUs, int64_t nowUs);
  int64_t smoothedUs() const { return srttUs_; }
  int64_t variationUs() const { return rttvarUs_; }
  int64_t minUs() const { return minRttUs_; }
  // max(srtt + 4 rttvar, 2 srtt) + 5 ms, at least 10 ms, doubled `backoff` times, at most 2 s.
  int64_t rtoUs(int backoff) const;

 private:
  static constexpr int64_t kMinWindowUs = 10'000'000;
  int64_t srttUs_ = 100'000;
  int64_t rttvarUs_ = 50'000;
  bool haveSample_ = false;
  int64_t minRttUs_ = 100'000;
  int64_t minRttStampUs_ = 0;
  int64_t windowMinUs_ = INT64_MAX;  // the lowest sample since the minimum was last set
};

}  // namespace p2p::transport

#endif  // VOXA_P2P_TRANSPORT_RTT_ESTIMATOR_H
