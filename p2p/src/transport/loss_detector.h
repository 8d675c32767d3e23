// Decides which unacknowledged packets are lost, from what has been acknowledged since: by time
// (sent noticeably before a packet that has arrived since, RACK) and by count (passed by three
// acknowledged packets, which catches losses inside a burst that left at one instant). Pure logic.
#ifndef VOXA_P2P_TRANSPORT_LOSS_DETECTOR_H
#define VOXA_P2P_TRANSPORT_LOSS_DETECTOR_H

#include <algorithm>
#include <cstdint>

namespace p2p::transport {

// Not thread-safe: owned by one Connection.
class LossDetector {
 public:
  static constexpr uint64_t kReorderThreshold = 3;

  // Records that packet `pn`, last sent at `sentUs` (`transmissions` times so far), was acknowledged
  // at `nowUs`.
  void onAcked(uint64_t pn, int64_t sentUs, int transmissions, int64_t nowUs, int64_t minRttUs) {
    // An early acknowledgement of a resent packet most likely belongs to the first transmission;
    // it must not make the detector think the resend has already arrived.
    const bool ambiguous = transmissions > 1 && nowUs - sentUs < minRttUs;
    if (!ambiguous) rackSentUs_ = std::max(rackSentUs_, sentUs);
    largestAcked_ = std::max(largestAcked_, pn);
  }

  // True when the unacknowledged packet `pn` (last sent at `sentUs`) is to be taken as lost.
  bool isLost(uint64_t pn, int64_t sentUs, int transmissions, int64_t srttUs) const {
    const int64_t reorderWindowUs = std::max<int64_t>(srttUs / 4, 1'000);
    const bool lateByTime = sentUs + reorderWindowUs < rackSentUs_;
    const bool passedByCount = transmissions == 1 && largestAcked_ >= pn + kReorderThreshold;
    return lateByTime || passedByCount;
  }

 private:
  int64_t rackSentUs_ = 0;
  uint64_t largestAcked_ = 0;
};

}  // namespace p2p::transport

#endif  // VOXA_P2P_TRANSPORT_LOSS_DETECTOR_H
