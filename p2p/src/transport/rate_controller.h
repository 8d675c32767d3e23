// Sending rate of a session, model-based: the bottleneck's rate is the highest delivery rate seen
// over the last ten round trips, its round trip the minimum seen; the sender paces near that rate
// and keeps about two bandwidth-delay products (and a few datagrams) in flight. It starts by
// doubling each round trip until the delivery rate stops growing, drains the queue that built,
// then cycles gently above and below the estimate to find more room and to empty what it queued.
// Loss that comes with growing queueing delay lowers the estimate; random loss on an uncongested
// path does not. A token bucket spaces datagrams at the pacing rate with bursts of about a
// millisecond. Pure logic fed with time.
#ifndef VOXA_P2P_TRANSPORT_RATE_CONTROLLER_H
#define VOXA_P2P_TRANSPORT_RATE_CONTROLLER_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace p2p::transport {

// What the controller remembers about each datagram from the moment it was sent.
struct DeliverySnapshot {
  uint64_t delivered = 0;       // bytes acknowledged in total when it was sent
  int64_t deliveredTimeUs = 0;  // when that total was last increased
  int64_t firstSentUs = 0;      // when the newest acknowledged datagram was sent, at that moment
  bool appLimited = false;      // sent while the application had nothing more to send
};

// Not thread-safe: owned by one Connection.
class RateController {
 public:
  static constexpr size_t kDatagramBytes = 1250;  // a full datagram on the wire, for window sums

  RateController(int64_t nowUs, int64_t initialRttUs);

  // Seeds the pacing rate from the handshake's round trip (before any delivery is measured).
  void setInitialRtt(int64_t rttUs);
  // A datagram leaves at `nowUs`; `idle`: nothing was in flight before it; `appLimited`: nothing
  // else is waiting to be sent; `inFlight`: bytes in flight with it. Datagrams sent until all that
  // was in flight when the application ran dry has been delivered count as limited by it too: the
  // pause it left lies inside their samples.
  DeliverySnapshot onSend(int64_t nowUs, bool idle, bool appLimited, uint64_t inFlight = 0);
  // The datagram sent at `sentUs` with `snapshot` was acknowledged (first time) at `nowUs`.
  void onAcked(const DeliverySnapshot& snapshot, size_t bytes, int64_t sentUs, int64_t nowUs);
  // A datagram of `bytes` was declared lost.
  void onLost(size_t bytes) { lostInRound_ += bytes; }
  // After an acknowledgement has been taken in: ends rounds, moves between phases, updates the
  // pacing rate and window. `inFlight`: bytes unacknowledged and not lost.
  void onAckProcessed(int64_t nowUs, uint64_t inFlight, int64_t srttUs, int64_t minRttUs);

  uint64_t ackedBytes() const { return delivered_; }
  double pacingRate() const { return pacingRate_; }
  uint64_t congestionWindow() const { return cwnd_; }
  // The bottleneck rate the model believes in (bytes per second; 0 before any measurement).
  double bottleneckRate() const { return bottleneck_; }

  // ---- pacing
  // Adds the tokens earned since the last refill, up to the burst allowance.
  void refill(int64_t nowUs);
  bool maySend() const { return tokens_ > 0; }
  void spend(size_t bytes) { tokens_ -= static_cast<double>(bytes); }
  // When the next datagram may leave (`nowUs` if now).
  int64_t nextSendUs(int64_t nowUs) const;

 private:
  enum class Phase { kStartup, kDrain, kProbe, kProbeRtt };

  void takeSample(double rate, bool appLimited);
  void endRound(int64_t srttUs, int64_t minRttUs);
  void advanceProbeCycle(int64_t nowUs, uint64_t inFlight, int64_t minRttUs);
  void probeRtt(int64_t nowUs, uint64_t inFlight, int64_t minRttUs);
  void updateOutputs(int64_t minRttUs);
  double burstBytes() const;

  // delivery accounting
  uint64_t delivered_ = 0;
  int64_t deliveredTimeUs_;
  int64_t newestAckedSentUs_;
  uint64_t appLimitedUntil_ = 0;  // delivered_ must pass this before samples say more than "at least"
  // rounds: a round ends when a datagram sent after its start is acknowledged
  uint64_t roundEndDelivered_ = 0;
  bool roundEnded_ = false;
  uint64_t round_ = 0;
  uint64_t deliveredInRound_ = 0;
  uint64_t lostInRound_ = 0;
  bool roundMeasured_ = false;  // a sample not limited by the application was taken this round
  // bottleneck estimate: the highest sample of each of the last ten rounds
  std::array<double, 10> roundMax_{};
  double bottleneck_ = 0;
  int64_t initialRttUs_;
  // phases
  Phase phase_ = Phase::kStartup;
  double fullBandwidth_ = 0;
  int roundsWithoutGrowth_ = 0;
  int cycleIndex_ = 0;
  int64_t cycleStartUs_ = 0;
  int64_t probeRttDueUs_ = 0;   // next pass with an almost empty window
  int64_t probeRttDoneUs_ = 0;  // end of the current one (0: still draining)
  // outputs
  double pacingRate_;
  uint64_t cwnd_;
  double tokens_;
  int64_t lastRefillUs_;
};

}  // namespace p2p::transport

#endif  // VOXA_P2P_TRANSPORT_RATE_CONTROLLER_H
