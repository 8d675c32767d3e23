#include "transport/connection.h"

#include <algorithm>

#include "wire/messages.h"

namespace p2p::transport {
namespace {

constexpr uint64_t kMaxOutstandingPackets = 16384;
constexpr size_t kMaxAckRanges = 128;  // an acknowledgement stays below 1100 bytes
constexpr uint8_t kAckHasEcho = 0x01;
// What a buffered datagram costs beyond its payload (allocation, deque or map node): charged to
// the window, so tiny datagrams cannot hold far more memory than they are counted for.
constexpr size_t kChunkOverhead = 96;
// Out-of-order data may take three quarters of the window (more than the largest send window,
// 8 MiB plus overhead), in-order and out-of-order together the window plus an eighth (what a
// sender that keeps to the advertised payload bytes may add in overhead).
constexpr size_t kReorderLimit = kReceiveWindow / 4 * 3;
constexpr size_t kBufferLimit = kReceiveWindow + kReceiveWindow / 8;

}  // namespace

Connection::Connection(uint64_t sessionId, int64_t nowUs)
    : sessionId_(sessionId), lastSendUs_(nowUs), rate_(nowUs, rtt_.smoothedUs()) {}

void Connection::setInitialRtt(int64_t rttUs) {
  rtt_.seed(rttUs);
  rate_.setInitialRtt(rttUs);
}

// ---- application side ----------------------------------------------------------------------

void Connection::write(int channel, const uint8_t* data, size_t size) {
  tx_[channel].write(data, size);
  queuedTotal_ += size;
}

size_t Connection::read(int channel, uint8_t* buf, size_t size, bool* reopened) {
  size_t chunksFreed = 0;
  const size_t copied = rx_[channel].read(buf, size, &chunksFreed);
  rxCharged_ -= copied + chunksFreed * kChunkOverhead;
  syncBudget();
  *reopened = lastAdvertisedWindow_ < kReceiveWindow / 2 && freeWindow() >= kReceiveWindow / 2;
  if (*reopened) ackTracker_.urge();
  return copied;
}

// ---- receiving -----------------------------------------------------------------------------

uint32_t Connection::freeWindow() const {
  const size_t used = rxCharged_ + reorderCharged_;
  return used >= kReceiveWindow ? 0 : static_cast<uint32_t>(kReceiveWindow - used);
}

void Connection::deliver(uint8_t channel, wire::Bytes payload) {
  rxCharged_ += payload.size() + kChunkOverhead;
  rx_[channel].push(std::move(payload));
  syncBudget();
}

Connection::~Connection() {
  if (budget_) budget_->adjust(-static_cast<int64_t>(budgetCharged_));
}

void Connection::syncBudget() {
  if (!budget_) return;
  const size_t held = rxCharged_ + reorderCharged_;
  budget_->adjust(static_cast<int64_t>(held) - static_cast<int64_t>(budgetCharged_));
  budgetCharged_ = held;
}

ReceiveBudget& processReceiveBudget() {
  static ReceiveBudget budget(size_t{256} << 20);
  return budget;
}

bool Connection::fitsWindow(uint64_t pn, size_t size) const {
  const size_t cost = size + kChunkOverhead;
  if (rxCharged_ + reorderCharged_ + cost > kBufferLimit) return false;
  if (budget_ && !budget_->fits(cost)) return false;
  return pn == expectedPn_ || reorderCharged_ + cost <= kReorderLimit;
}

bool Connection::onData(wire::ByteReader& r, int64_t nowUs) {
  const uint64_t pn = r.u64();
  const uint32_t ts = r.u32();
  const uint8_t channel = r.u8();
  const auto payload = r.rest();
  if (!r.ok() || channel >= kChannelCount || payload.empty() || payload.size() > kMaxPayload) return false;
  if (pn < expectedPn_ || reorder_.contains(pn)) {
    ++stats_.dataReceived;
    ++stats_.duplicates;
    ackTracker_.onDuplicate(nowUs, rtt_.smoothedUs());
    return false;
  }
  // Beyond the window: dropped unacknowledged (a sender keeping to the window never gets here).
  if (pn - expectedPn_ > 2 * kMaxOutstandingPackets || !fitsWindow(pn, payload.size())) {
    ++stats_.overWindow;
    return false;
  }
  ++stats_.dataReceived;
  ackTracker_.onData(ts, nowUs);
  bool readable = false;
  if (pn == expectedPn_) {
    deliver(channel, wire::Bytes(payload.begin(), payload.end()));
    ++expectedPn_;
    readable = true;
    ReorderBuffer::Entry next;
    while (reorder_.popIf(expectedPn_, &next)) {
      reorderCharged_ -= next.payload.size() + kChunkOverhead;
      syncBudget();
      deliver(next.channel, std::move(next.payload));
      ++expectedPn_;
      ackTracker_.urge();  // a gap closed: let the sender know at once
    }
  } else {
    reorder_.insert(pn, channel, wire::Bytes(payload.begin(), payload.end()));
    reorderCharged_ += payload.size() + kChunkOverhead;
    syncBudget();
    ackTracker_.urge();  // a gap: report it within one round trip
  }
  return readable;
}

wire::Bytes Connection::buildAck(int64_t nowUs) {
  // Ranges above the cumulative point, lowest first. When there are more than fit, the highest are
  // left out rather than skipping any in between: the sender treats everything below a reported
  // range as decided, so a gap in the report would read as losses that never happened.
  const auto ranges = reorder_.ranges(kMaxAckRanges);
  wire::Bytes out;
  wire::ByteWriter w(out);
  wire::writeSessionHeader(w, wire::MsgType::kAck, sessionId_);
  w.u64(expectedPn_);
  w.u8(ackTracker_.hasEcho() ? kAckHasEcho : 0);
  w.u32(ackTracker_.echoTimestamp());
  w.u32(ackTracker_.holdUs(nowUs));
  lastAdvertisedWindow_ = freeWindow();
  w.u32(lastAdvertisedWindow_);
  w.u8(static_cast<uint8_t>(ranges.size()));
  for (const auto& [start, end] : ranges) {
    w.u32(static_cast<uint32_t>(start - expectedPn_));
    w.u32(static_cast<uint32_t>(end - start));
  }
  ackTracker_.onAckSent();
  ++stats_.acksSent;
  return out;
}

// ---- acknowledgements ----------------------------------------------------------------------

void Connection::onAck(wire::ByteReader& r, int64_t nowUs) {
  const uint64_t cumulative = r.u64();
  const uint8_t flags = r.u8();
  const uint32_t echo = r.u32();
  const uint32_t holdUs = r.u32();
  const uint32_t window = r.u32();
  const uint8_t rangeCount = r.u8();
  if (rangeCount > kMaxAckRanges || cumulative > nextPn_) return;
  // Ranges only ascending, disjoint and within what was sent: the work per acknowledgement is
  // then bounded by the send window, whatever the peer writes.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  uint64_t floor = cumulative;
  for (uint8_t i = 0; i < rangeCount; ++i) {
    const uint64_t start = cumulative + r.u32();
    const uint64_t end = start + r.u32();
    if (start <= floor || end <= start || end > nextPn_) return;
    ranges.emplace_back(start, end);
    floor = end;
  }
  if (!r.ok() || r.remaining() != 0) return;
  peerWindow_ = window;
  if (flags & kAckHasEcho) {
    const auto sample = static_cast<int32_t>(static_cast<uint32_t>(nowUs) - echo - holdUs);
    if (sample > 0) rtt_.addSample(sample, nowUs);
  }
  const uint64_t ackedBefore = rate_.ackedBytes();
  for (uint64_t pn = sentBase_; pn < cumulative; ++pn) markAcked(pn, nowUs);
  stats_.ackWork += cumulative > sentBase_ ? cumulative - sentBase_ : 0;
  for (const auto& [start, end] : ranges) {
    for (uint64_t pn = std::max(start, sentBase_); pn < end; ++pn) markAcked(pn, nowUs);
    stats_.ackWork += end > sentBase_ ? end - std::max(start, sentBase_) : 0;
  }
  // Everything below the first unacknowledged packet is in the peer's hands in order: readable.
  while (!sent_.empty() && sent_.front().acked) {
    tx_[sent_.front().channel].onDelivered(sent_.front().size);
    sent_.pop_front();
    ++sentBase_;
  }
  detectLosses();
  if (rate_.ackedBytes() != ackedBefore) rtoBackoff_ = 0;
  rate_.onAckProcessed(nowUs, bytesInFlight_, rtt_.smoothedUs(), rtt_.minUs());
}

void Connection::markAcked(uint64_t pn, int64_t nowUs) {
  SentPacket& s = at(pn);
  if (s.acked) return;
  s.acked = true;
  if (s.inFlight) {
    tsOrder_.erase(s.tsPos);
    bytesInFlight_ -= s.payload.size();
    s.inFlight = false;
  }
  lossDetector_.onAcked(pn, s.lastSentUs, s.transmissions, nowUs, rtt_.minUs());
  tx_[s.channel].onAcked(s.payload.size());
  rate_.onAcked(s.delivery, s.payload.size(), s.lastSentUs, nowUs);
  s.payload = wire::Bytes();
}

void Connection::markLost(uint64_t pn) {
  SentPacket& s = at(pn);
  tsOrder_.erase(s.tsPos);
  s.inFlight = false;
  bytesInFlight_ -= s.payload.size();
  rate_.onLost(s.payload.size());
  retransmitQueue_.push_back(pn);
}

void Connection::detectLosses() {
  while (!tsOrder_.empty()) {
    const uint64_t pn = tsOrder_.front();
    const SentPacket& s = at(pn);
    if (!lossDetector_.isLost(pn, s.lastSentUs, s.transmissions, rtt_.smoothedUs())) break;
    markLost(pn);
  }
}

// ---- sending -------------------------------------------------------------------------------

bool Connection::windowAllowsNewData() const {
  return queuedTotal_ > 0 &&
         bytesInFlight_ + kMaxPayload <= std::min<uint64_t>(rate_.congestionWindow(), peerWindow_) &&
         nextPn_ - sentBase_ < kMaxOutstandingPackets;
}

bool Connection::hasSendable() const { return !retransmitQueue_.empty() || windowAllowsNewData(); }

void Connection::onPathChange() {
  rtoBackoff_ = 0;
  if (!tsOrder_.empty()) markLost(tsOrder_.front());
  ackTracker_.urge();
}

void Connection::checkRto(int64_t nowUs) {
  if (tsOrder_.empty()) return;
  const int64_t rto = rtoUs();
  if (nowUs < at(tsOrder_.front()).lastSentUs + rto) return;
  // Resend only the oldest packet: a delay spike must not turn the whole window into duplicates.
  // Its acknowledgement tells the time-based detector which of the others are really gone.
  markLost(tsOrder_.front());
  rtoBackoff_ = std::min(rtoBackoff_ + 1, 6);
}

void Connection::transmit(uint64_t pn, int64_t nowUs, wire::Bytes& out) {
  SentPacket& s = at(pn);
  wire::ByteWriter w(out);
  wire::writeSessionHeader(w, wire::MsgType::kData, sessionId_);
  w.u64(pn);
  w.u32(static_cast<uint32_t>(nowUs));
  w.u8(s.channel);
  w.raw(s.payload);
  s.lastSentUs = nowUs;
  s.delivery = rate_.onSend(nowUs, bytesInFlight_ == 0, queuedTotal_ == 0 && retransmitQueue_.empty(),
                            bytesInFlight_ + s.payload.size());
  ++s.transmissions;
  s.inFlight = true;
  s.tsPos = tsOrder_.insert(tsOrder_.end(), pn);
  bytesInFlight_ += s.payload.size();
}

bool Connection::nextRetransmission(int64_t nowUs, wire::Bytes& out) {
  while (!retransmitQueue_.empty()) {
    const uint64_t pn = retransmitQueue_.front();
    retransmitQueue_.pop_front();
    if (pn < sentBase_ || at(pn).acked || at(pn).inFlight) continue;
    transmit(pn, nowUs, out);
    ++stats_.retransmits;
    return true;
  }
  return false;
}

int Connection::pickChannel() {
  if (tx_[0].queued() > 0) return 0;  // control messages go first
  for (int i = 0; i < kChannelCount - 1; ++i) {
    const int channel = roundRobin_;
    roundRobin_ = roundRobin_ % (kChannelCount - 1) + 1;
    if (tx_[channel].queued() > 0) return channel;
  }
  return -1;
}

bool Connection::nextNewPacket(int64_t nowUs, wire::Bytes& out) {
  if (!windowAllowsNewData()) return false;
  const int channel = pickChannel();
  if (channel < 0) return false;
  SentPacket s;
  s.channel = static_cast<uint8_t>(channel);
  s.payload = tx_[channel].take(kMaxPayload);
  s.size = static_cast<uint16_t>(s.payload.size());
  queuedTotal_ -= s.payload.size();
  sent_.push_back(std::move(s));
  transmit(nextPn_++, nowUs, out);
  ++stats_.dataSent;
  return true;
}

void Connection::produce(int64_t nowUs, std::vector<wire::Bytes>& out) {
  rate_.refill(nowUs);
  checkRto(nowUs);
  if (ackTracker_.due(nowUs)) {
    out.push_back(buildAck(nowUs));
    lastSendUs_ = nowUs;
  }
  while (rate_.maySend()) {
    wire::Bytes packet;
    if (!nextRetransmission(nowUs, packet) && !nextNewPacket(nowUs, packet)) break;
    rate_.spend(packet.size());
    out.push_back(std::move(packet));
    lastSendUs_ = nowUs;
  }
  if (nowUs - lastSendUs_ >= kKeepAliveUs) {
    out.push_back(buildAck(nowUs));
    lastSendUs_ = nowUs;
  }
}

int64_t Connection::nextWakeUs(int64_t nowUs) const {
  int64_t wake = std::min(lastSendUs_ + kKeepAliveUs, ackTracker_.nextDueUs(nowUs));
  if (!tsOrder_.empty()) wake = std::min(wake, at(tsOrder_.front()).lastSentUs + rtoUs());
  if (hasSendable()) wake = std::min(wake, rate_.nextSendUs(nowUs));
  return std::max(wake, nowUs);
}

}  // namespace p2p::transport
