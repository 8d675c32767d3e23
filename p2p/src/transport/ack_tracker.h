// When the receiver acknowledges, and the timestamp echo it carries: every 8 packets, 2 ms after
// the first unacknowledged one, at once on gaps and filled gaps, and at most once per round trip
// for duplicates (the earlier acknowledgement may have been lost). Pure logic fed with time.
#ifndef VOXA_P2P_TRANSPORT_ACK_TRACKER_H
#define VOXA_P2P_TRANSPORT_ACK_TRACKER_H

#include <algorithm>
#include <cstdint>

namespace p2p::transport {

// Not thread-safe: owned by one Connection.
class AckTracker {
 public:
  static constexpr int kAckEveryPackets = 8;
  static constexpr int64_t kAckDelayUs = 2'000;

  // A new data packet carrying the peer's timestamp `peerTs` arrived at `nowUs`.
  void onData(uint32_t peerTs, int64_t nowUs) {
    lastPeerTs_ = peerTs;
    lastArrivalUs_ = nowUs;
    haveEcho_ = true;
    if (++unackedPackets_ >= kAckEveryPackets) ackNow_ = true;
    if (deadlineUs_ == 0) deadlineUs_ = nowUs + kAckDelayUs;
  }
  // A duplicate arrived: acknowledge at once, at most once per `srttUs`.
  void onDuplicate(int64_t nowUs, int64_t srttUs) {
    if (nowUs - lastDuplicateAckUs_ < srttUs) return;
    ackNow_ = true;
    lastDuplicateAckUs_ = nowUs;
  }
  // Something the sender should hear of at once (a gap, a filled gap, a reopened window).
  void urge() { ackNow_ = true; }
  bool due(int64_t nowUs) const { return ackNow_ || (deadlineUs_ != 0 && nowUs >= deadlineUs_); }
  // The next time an acknowledgement falls due by itself (INT64_MAX: none pending).
  int64_t nextDueUs(int64_t nowUs) const {
    if (ackNow_) return nowUs;
    return deadlineUs_ != 0 ? deadlineUs_ : INT64_MAX;
  }
  bool hasEcho() const { return haveEcho_; }
  uint32_t echoTimestamp() const { return lastPeerTs_; }
  // How long the echoed packet was held before this acknowledgement.
  uint32_t holdUs(int64_t nowUs) const {
    return static_cast<uint32_t>(std::clamp<int64_t>(nowUs - lastArrivalUs_, 0, UINT32_MAX));
  }
  // An acknowledgement went out: nothing is pending any more.
  void onAckSent() {
    haveEcho_ = false;
    ackNow_ = false;
    deadlineUs_ = 0;
    unackedPackets_ = 0;
  }

 private:
  uint32_t lastPeerTs_ = 0;
  int64_t lastArrivalUs_ = 0;
  bool haveEcho_ = false;
  int unackedPackets_ = 0;
  bool ackNow_ = false;
  int64_t deadlineUs_ = 0;
  int64_t lastDuplicateAckUs_ = INT64_MIN / 2;
};

}  // namespace p2p::transport

#endif  // VOXA_P2P_TRANSPORT_ACK_TRACKER_H
