// The reliable part of a session: per-channel ordered byte streams carried in numbered datagrams
// over an unreliable path. Pure logic without sockets or threads: the owner feeds it received
// datagrams and the time, and sends what produce() hands back. The design (acknowledgements, loss
// detection, pacing) is described once, in p2p/README.md under "Stream engine".
#ifndef VOXA_P2P_TRANSPORT_CONNECTION_H
#define VOXA_P2P_TRANSPORT_CONNECTION_H

#include <array>
#include <cstdint>
#include <deque>
#include <list>
#include <vector>

#include "transport/ack_tracker.h"
#include "transport/loss_detector.h"
#include "transport/rate_controller.h"
#include "transport/receive_budget.h"
#include "transport/rtt_estimator.h"
#include "transport/stream_buffers.h"
#include "wire/bytes.h"

namespace p2p::transport {

constexpr size_t kMaxPayload = 1200;
constexpr int kChannelCount = 8;
constexpr int64_t kKeepAliveUs = 250'000;
constexpr uint32_t kReceiveWindow = 16u << 20;

struct ConnectionStats {
  uint64_t dataSent = 0;
  uint64_t retransmits = 0;
  uint64_t dataReceived = 0;
  uint64_t duplicates = 0;
  uint64_t acksSent = 0;
  uint64_t overWindow = 0;  // data dropped because it did not fit the receive window
  uint64_t ackWork = 0;     // packets examined while taking in acknowledgements
};

// Not thread-safe: the owning endpoint's mutex guards every call.
class Connection {
 public:
  Connection(uint64_t sessionId, int64_t nowUs);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Makes the receive side also charge `budget` (shared with other sessions; outlives this):
  // DATA that does not fit it is dropped like DATA beyond the window.
  void setReceiveBudget(ReceiveBudget* budget) { budget_ = budget; }

  // Seeds the round-trip estimate from the handshake.
  void setInitialRtt(int64_t rttUs);

  // ---- application side
  // Queues bytes on a channel (0-7); the bytes of one call stay contiguous in the stream.
  void write(int channel, const uint8_t* data, size_t size);
  // Copies up to `size` readable bytes; sets *reopened when the read freed enough window that the
  // peer should hear of it now.
  size_t read(int channel, uint8_t* buf, size_t size, bool* reopened);
  size_t available(int channel) const { return rx_[channel].available(); }
  // Receive-side memory charged to the window (payload plus per-datagram overhead).
  size_t bufferedCharge() const { return rxCharged_ + reorderCharged_; }
  // Bytes written on `channel` that the peer has not acknowledged yet.
  uint64_t unacked(int channel) const { return tx_[channel].unacked(); }
  // Bytes written on `channel` that the peer cannot read yet: unsent, in flight, lost, or
  // acknowledged ahead of a gap (held at the receiver until the gap is repaired).
  uint64_t undelivered(int channel) const { return tx_[channel].undelivered(); }
  // True when every written byte has been acknowledged.
  bool allAcked() const { return queuedTotal_ == 0 && sent_.empty(); }

  // ---- network side; `r` is positioned after the session header
  // Returns true when new bytes became readable.
  bool onData(wire::ByteReader& r, int64_t nowUs);
  void onAck(wire::ByteReader& r, int64_t nowUs);
  // Appends the datagrams due now: acknowledgements, repairs and new data as pacing and the
  // window allow, and a keep-alive after 250 ms of silence.
  void produce(int64_t nowUs, std::vector<wire::Bytes>& out);
  // The next time produce() has something to do.
  int64_t nextWakeUs(int64_t nowUs) const;
  // Makes the next produce() send an acknowledgement.
  void requestAck() { ackTracker_.urge(); }
  // The session moved to a new path that proved itself: what was sent on the old one may be lost,
  // so time-outs start again from the base interval, the oldest unacknowledged datagram goes out
  // again now and the peer hears our acknowledgement state at once.
  void onPathChange();

  uint32_t smoothedRttUs() const { return static_cast<uint32_t>(rtt_.smoothedUs()); }
  const ConnectionStats& stats() const { return stats_; }
  double pacingRateBytesPerSecond() const { return rate_.pacingRate(); }
  // The controller's estimate of the path's rate (bytes per second, 0 before any measurement).
  double rateEstimate() const { return rate_.bottleneckRate(); }
  int64_t minRttUs() const { return rtt_.minUs(); }
  uint64_t bytesInFlight() const { return bytesInFlight_; }
  uint64_t queued() const { return queuedTotal_; }

 private:
  struct SentPacket {
    wire::Bytes payload;
    int64_t lastSentUs = 0;
    std::list<uint64_t>::iterator tsPos;
    DeliverySnapshot delivery;
    uint16_t transmissions = 0;
    uint16_t size = 0;  // payload bytes (the payload itself is freed once acknowledged)
    uint8_t channel = 0;
    bool acked = false;
    bool inFlight = false;  // in tsOrder_, counted in bytesInFlight_
  };

  SentPacket& at(uint64_t pn) { return sent_[pn - sentBase_]; }
  const SentPacket& at(uint64_t pn) const { return sent_[pn - sentBase_]; }
  int64_t rtoUs() const { return rtt_.rtoUs(rtoBackoff_); }
  bool windowAllowsNewData() const;
  bool hasSendable() const;
  void checkRto(int64_t nowUs);
  bool nextRetransmission(int64_t nowUs, wire::Bytes& out);
  bool nextNewPacket(int64_t nowUs, wire::Bytes& out);
  int pickChannel();
  void transmit(uint64_t pn, int64_t nowUs, wire::Bytes& out);
  void markAcked(uint64_t pn, int64_t nowUs);
  void markLost(uint64_t pn);
  void detectLosses();
  void deliver(uint8_t channel, wire::Bytes payload);
  bool fitsWindow(uint64_t pn, size_t size) const;
  // Brings the shared budget up to date with what this session holds.
  void syncBudget();
  wire::Bytes buildAck(int64_t nowUs);
  uint32_t freeWindow() const;

  const uint64_t sessionId_;
  ConnectionStats stats_;

  // sender
  std::array<SendStream, kChannelCount> tx_;
  uint64_t queuedTotal_ = 0;
  int roundRobin_ = 1;
  std::deque<SentPacket> sent_;  // packet numbers sentBase_ .. nextPn_-1
  uint64_t sentBase_ = 0;
  uint64_t nextPn_ = 0;
  std::list<uint64_t> tsOrder_;  // in-flight packets by last transmission time
  std::deque<uint64_t> retransmitQueue_;
  uint64_t bytesInFlight_ = 0;
  uint32_t peerWindow_ = kReceiveWindow;
  LossDetector lossDetector_;
  int rtoBackoff_ = 0;
  int64_t lastSendUs_;

  RttEstimator rtt_;
  RateController rate_;

  // receiver
  std::array<ReceiveStream, kChannelCount> rx_;
  // Bytes charged to the receive window (payload plus a fixed overhead per buffered datagram):
  // delivered but unread, and held for reordering.
  size_t rxCharged_ = 0;
  size_t reorderCharged_ = 0;
  uint64_t expectedPn_ = 0;
  ReorderBuffer reorder_;
  AckTracker ackTracker_;
  uint32_t lastAdvertisedWindow_ = kReceiveWindow;
  ReceiveBudget* budget_ = nullptr;
  size_t budgetCharged_ = 0;  // what this session has charged to budget_
};

}  // namespace p2p::transport

#endif  // VOXA_P2P_TRANSPORT_CONNECTION_H
