// Sending rate of a session: the delivery rate measured from acknowledged bytes, the pacing rate
// and the data allowed in flight derived from it, and a token bucket that spaces datagrams at the
// pacing rate. Pure logic fed with time.
#ifndef VOXA_P2P_TRANSPORT_RATE_CONTROLLER_H
#define VOXA_P2P_TRANSPORT_RATE_CONTROLLER_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace p2p::transport {

// Not thread-safe: owned by one Connection.
class RateController {
 public:
  // `burstBytes`: what may leave at one instant after a pause.
  RateController(int64_t nowUs, double burstBytes);

  // Counts newly acknowledged payload bytes.
  void onAcked(size_t bytes) { ackedBytes_ += bytes; }
  // Once per round trip (10-200 ms): takes a delivery-rate sample and updates pacing rate and window.
  void update(int64_t nowUs, int64_t srttUs, int64_t minRttUs);
  uint64_t ackedBytes() const { return ackedBytes_; }
  double pacingRate() const { return pacingRate_; }
  uint64_t congestionWindow() const { return cwnd_; }

  // ---- pacing
  // Adds the tokens earned since the last refill, up to the burst allowance.
  void refill(int64_t nowUs);
  bool maySend() const { return tokens_ > 0; }
  void spend(size_t bytes) { tokens_ -= static_cast<double>(bytes); }
  // When the next datagram may leave (`nowUs` if now).
  int64_t nextSendUs(int64_t nowUs) const;

 private:
  const double burstBytes_;
  uint64_t ackedBytes_ = 0;
  int64_t sampleStartUs_;
  uint64_t sampleStartBytes_ = 0;
  std::array<double, 10> samples_{};
  size_t sampleIndex_ = 0;
  double pacingRate_;
  uint64_t cwnd_;
  double tokens_;
  int64_t lastRefillUs_;
};

}  // namespace p2p::transport

#endif  // VOXA_P2P_TRANSPORT_RATE_CONTROLLER_H
