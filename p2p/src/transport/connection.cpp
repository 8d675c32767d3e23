#include "transport/connection.h"

#include <algorithm>

#include "wire/messages.h"

namespace p2p::transport {
namespace {

constexpr uint64_t kMaxOutstandingPackets = 16384;
constexpr int kAckEveryPackets = 8;
constexpr uint64_t kReorderThreshold = 3;
constexpr int64_t kAckDelayUs = 2'000;
constexpr size_t kMaxAckRanges = 128;  // an acknowledgement stays below 1100 bytes
constexpr double kPacingGain = 1.25;
// A camera frame of up to ~38 KB leaves at once; pacing spreads what comes beyond.
constexpr double kBurstPackets = 32;
constexpr double kMinPacingRate = 50e6 / 8;
constexpr double kMaxPacingRate = 10e9 / 8;
constexpr uint64_t kMinCwnd = 256u << 10;
constexpr uint64_t kMaxCwnd = 8u << 20;
constexpr int64_t kMinRttWindowUs = 10'000'000;
constexpr size_t kDataOverhead = wire::kSessionHeaderSize + 8 + 4 + 1;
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
    : sessionId_(sessionId),
      lastSendUs_(nowUs),
      rateSampleStartUs_(nowUs),
      pacingRate_(kMinPacingRate),
      cwnd_(kMinCwnd),
      tokens_(kBurstPackets * (kMaxPayload + kDataOverhead)),
      lastRefillUs_(nowUs) {}

void Connection::setInitialRtt(int64_t rttUs) {
  if (rttUs <= 0) return;
  srttUs_ = rttUs;
  rttvarUs_ = rttUs / 2;
  minRttUs_ = rttUs;
}

// ---- application side ----------------------------------------------------------------------

void Connection::write(int channel, const uint8_t* data, size_t size) {
  if (size == 0) return;
  TxChannel& tx = tx_[channel];
  tx.chunks.emplace_back(data, data + size);
  tx.queued += size;
  tx.unacked += size;
  queuedTotal_ += size;
}

size_t Connection::read(int channel, uint8_t* buf, size_t size, bool* reopened) {
  RxChannel& rx = rx_[channel];
  size_t copied = 0;
  while (copied < size && !rx.chunks.empty()) {
    const wire::Bytes& front = rx.chunks.front();
    const size_t n = std::min(size - copied, front.size() - rx.frontOffset);
    std::copy_n(front.begin() + static_cast<ptrdiff_t>(rx.frontOffset), n, buf + copied);
    copied += n;
    rx.frontOffset += n;
    if (rx.frontOffset == front.size()) {
      rx.chunks.pop_front();
      rx.frontOffset = 0;
      rxCharged_ -= kChunkOverhead;
    }
  }
  rx.available -= copied;
  rxCharged_ -= copied;
  *reopened = lastAdvertisedWindow_ < kReceiveWindow / 2 && freeWindow() >= kReceiveWindow / 2;
  if (*reopened) ackNow_ = true;
  return copied;
}

// ---- receiving -----------------------------------------------------------------------------

uint32_t Connection::freeWindow() const {
  const size_t used = rxCharged_ + reorderCharged_;
  return used >= kReceiveWindow ? 0 : static_cast<uint32_t>(kReceiveWindow - used);
}

void Connection::deliver(uint8_t channel, wire::Bytes payload) {
  RxChannel& rx = rx_[channel];
  rx.available += payload.size();
  rxCharged_ += payload.size() + kChunkOverhead;
  rx.chunks.push_back(std::move(payload));
}

bool Connection::fitsWindow(uint64_t pn, size_t size) const {
  const size_t cost = size + kChunkOverhead;
  if (rxCharged_ + reorderCharged_ + cost > kBufferLimit) return false;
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
    // Our earlier acknowledgement may have been lost; one at once per round trip says it again.
    if (nowUs - lastDuplicateAckUs_ >= srttUs_) {
      ackNow_ = true;
      lastDuplicateAckUs_ = nowUs;
    }
    return false;
  }
  // Beyond the window: dropped unacknowledged (a sender keeping to the window never gets here).
  if (pn - expectedPn_ > 2 * kMaxOutstandingPackets || !fitsWindow(pn, payload.size())) {
    ++stats_.overWindow;
    return false;
  }
  ++stats_.dataReceived;
  lastPeerTs_ = ts;
  lastArrivalUs_ = nowUs;
  haveEcho_ = true;
  bool readable = false;
  if (pn == expectedPn_) {
    deliver(channel, wire::Bytes(payload.begin(), payload.end()));
    ++expectedPn_;
    readable = true;
    while (!reorder_.empty() && reorder_.begin()->first == expectedPn_) {
      reorderCharged_ -= reorder_.begin()->second.payload.size() + kChunkOverhead;
      deliver(reorder_.begin()->second.channel, std::move(reorder_.begin()->second.payload));
      reorder_.erase(reorder_.begin());
      ++expectedPn_;
      ackNow_ = true;  // a gap closed: let the sender know at once
    }
  } else {
    reorder_.emplace(pn, Pending{channel, wire::Bytes(payload.begin(), payload.end())});
    reorderCharged_ += payload.size() + kChunkOverhead;
    ackNow_ = true;  // a gap: report it within one round trip
  }
  if (++unackedPackets_ >= kAckEveryPackets) ackNow_ = true;
  if (ackDeadlineUs_ == 0) ackDeadlineUs_ = nowUs + kAckDelayUs;
  return readable;
}

wire::Bytes Connection::buildAck(int64_t nowUs) {
  // Ranges above the cumulative point, lowest first. When there are more than fit, the highest are
  // left out rather than skipping any in between: the sender treats everything below a reported
  // range as decided, so a gap in the report would read as losses that never happened.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (auto it = reorder_.begin(); it != reorder_.end(); ++it) {
    if (!ranges.empty() && ranges.back().second == it->first) {
      ++ranges.back().second;
    } else if (ranges.size() < kMaxAckRanges) {
      ranges.emplace_back(it->first, it->first + 1);
    } else {
      break;
    }
  }
  wire::Bytes out;
  wire::ByteWriter w(out);
  wire::writeSessionHeader(w, wire::MsgType::kAck, sessionId_);
  w.u64(expectedPn_);
  w.u8(haveEcho_ ? kAckHasEcho : 0);
  w.u32(lastPeerTs_);
  w.u32(static_cast<uint32_t>(std::clamp<int64_t>(nowUs - lastArrivalUs_, 0, UINT32_MAX)));
  lastAdvertisedWindow_ = freeWindow();
  w.u32(lastAdvertisedWindow_);
  w.u8(static_cast<uint8_t>(ranges.size()));
  for (const auto& [start, end] : ranges) {
    w.u32(static_cast<uint32_t>(start - expectedPn_));
    w.u32(static_cast<uint32_t>(end - start));
  }
  haveEcho_ = false;
  ackNow_ = false;
  ackDeadlineUs_ = 0;
  unackedPackets_ = 0;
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
    if (sample > 0) updateRtt(sample, nowUs);
  }
  const uint64_t ackedBefore = ackedBytes_;
  for (uint64_t pn = sentBase_; pn < cumulative; ++pn) markAcked(pn, nowUs);
  stats_.ackWork += cumulative > sentBase_ ? cumulative - sentBase_ : 0;
  for (const auto& [start, end] : ranges) {
    for (uint64_t pn = std::max(start, sentBase_); pn < end; ++pn) markAcked(pn, nowUs);
    stats_.ackWork += end > sentBase_ ? end - std::max(start, sentBase_) : 0;
  }
  while (!sent_.empty() && sent_.front().acked) {
    sent_.pop_front();
    ++sentBase_;
  }
  detectLosses();
  if (ackedBytes_ != ackedBefore) rtoBackoff_ = 0;
  updateRateModel(nowUs);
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
  // An early acknowledgement of a resent packet most likely belongs to the first transmission;
  // it must not make the loss detector think the resend has already arrived.
  const bool ambiguous = s.transmissions > 1 && nowUs - s.lastSentUs < minRttUs_;
  if (!ambiguous) rackSentUs_ = std::max(rackSentUs_, s.lastSentUs);
  tx_[s.channel].unacked -= s.payload.size();
  ackedBytes_ += s.payload.size();
  largestAcked_ = std::max(largestAcked_, pn);
  s.payload = wire::Bytes();
}

void Connection::markLost(uint64_t pn) {
  SentPacket& s = at(pn);
  tsOrder_.erase(s.tsPos);
  s.inFlight = false;
  bytesInFlight_ -= s.payload.size();
  retransmitQueue_.push_back(pn);
}

void Connection::detectLosses() {
  const int64_t reorderWindowUs = std::max<int64_t>(srttUs_ / 4, 1'000);
  while (!tsOrder_.empty()) {
    const uint64_t pn = tsOrder_.front();
    const SentPacket& s = at(pn);
    // By time: sent noticeably before a packet that has arrived since. By count: packets of the same
    // burst leave together, so within a burst a gap shows as later packets arriving.
    const bool lateByTime = s.lastSentUs + reorderWindowUs < rackSentUs_;
    const bool passedByCount = s.transmissions == 1 && largestAcked_ >= pn + kReorderThreshold;
    if (!lateByTime && !passedByCount) break;
    markLost(pn);
  }
}

void Connection::updateRtt(int64_t sampleUs, int64_t nowUs) {
  if (!haveRtt_) {
    srttUs_ = sampleUs;
    rttvarUs_ = sampleUs / 2;
    haveRtt_ = true;
  } else {
    rttvarUs_ = (3 * rttvarUs_ + std::abs(srttUs_ - sampleUs)) / 4;
    srttUs_ = (7 * srttUs_ + sampleUs) / 8;
  }
  if (sampleUs < minRttUs_ || nowUs - minRttStampUs_ > kMinRttWindowUs) {
    minRttUs_ = sampleUs;
    minRttStampUs_ = nowUs;
  }
}

void Connection::updateRateModel(int64_t nowUs) {
  const int64_t interval = std::clamp<int64_t>(srttUs_, 10'000, 200'000);
  if (nowUs - rateSampleStartUs_ < interval) return;
  const double rate = static_cast<double>(ackedBytes_ - rateSampleStartBytes_) * 1e6 /
                      static_cast<double>(nowUs - rateSampleStartUs_);
  rateSamples_[rateSampleIndex_++ % rateSamples_.size()] = rate;
  rateSampleStartUs_ = nowUs;
  rateSampleStartBytes_ = ackedBytes_;
  const double bottleneck = *std::max_element(rateSamples_.begin(), rateSamples_.end());
  pacingRate_ = std::clamp(kPacingGain * bottleneck, kMinPacingRate, kMaxPacingRate);
  const double bdp = bottleneck * static_cast<double>(std::max<int64_t>(minRttUs_, 1'000)) / 1e6;
  cwnd_ = std::clamp(static_cast<uint64_t>(2 * bdp), kMinCwnd, kMaxCwnd);
}

int64_t Connection::rtoUs() const {
  const int64_t base = std::max(srttUs_ + 4 * rttvarUs_, 2 * srttUs_) + 5'000;
  return std::min<int64_t>(std::max<int64_t>(base, 10'000) << rtoBackoff_, 2'000'000);
}

// ---- sending -------------------------------------------------------------------------------

bool Connection::windowAllowsNewData() const {
  return queuedTotal_ > 0 && bytesInFlight_ + kMaxPayload <= std::min<uint64_t>(cwnd_, peerWindow_) &&
         nextPn_ - sentBase_ < kMaxOutstandingPackets;
}

bool Connection::hasSendable() const { return !retransmitQueue_.empty() || windowAllowsNewData(); }

void Connection::refillTokens(int64_t nowUs) {
  const double burst = std::max(kBurstPackets * (kMaxPayload + kDataOverhead), pacingRate_ * 0.002);
  tokens_ = std::min(burst, tokens_ + pacingRate_ * static_cast<double>(nowUs - lastRefillUs_) / 1e6);
  lastRefillUs_ = nowUs;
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
  if (tx_[0].queued > 0) return 0;  // control messages go first
  for (int i = 0; i < kChannelCount - 1; ++i) {
    const int channel = roundRobin_;
    roundRobin_ = roundRobin_ % (kChannelCount - 1) + 1;
    if (tx_[channel].queued > 0) return channel;
  }
  return -1;
}

bool Connection::nextNewPacket(int64_t nowUs, wire::Bytes& out) {
  if (!windowAllowsNewData()) return false;
  const int channel = pickChannel();
  if (channel < 0) return false;
  TxChannel& tx = tx_[channel];
  SentPacket s;
  s.channel = static_cast<uint8_t>(channel);
  s.payload.reserve(std::min<uint64_t>(kMaxPayload, tx.queued));
  while (s.payload.size() < kMaxPayload && !tx.chunks.empty()) {
    const wire::Bytes& front = tx.chunks.front();
    const size_t n = std::min(kMaxPayload - s.payload.size(), front.size() - tx.frontOffset);
    s.payload.insert(s.payload.end(), front.begin() + static_cast<ptrdiff_t>(tx.frontOffset),
                     front.begin() + static_cast<ptrdiff_t>(tx.frontOffset + n));
    tx.frontOffset += n;
    if (tx.frontOffset == front.size()) {
      tx.chunks.pop_front();
      tx.frontOffset = 0;
    }
  }
  tx.queued -= s.payload.size();
  queuedTotal_ -= s.payload.size();
  sent_.push_back(std::move(s));
  transmit(nextPn_++, nowUs, out);
  ++stats_.dataSent;
  return true;
}

void Connection::produce(int64_t nowUs, std::vector<wire::Bytes>& out) {
  refillTokens(nowUs);
  checkRto(nowUs);
  if (ackNow_ || (ackDeadlineUs_ != 0 && nowUs >= ackDeadlineUs_)) {
    out.push_back(buildAck(nowUs));
    lastSendUs_ = nowUs;
  }
  while (tokens_ > 0) {
    wire::Bytes packet;
    if (!nextRetransmission(nowUs, packet) && !nextNewPacket(nowUs, packet)) break;
    tokens_ -= static_cast<double>(packet.size());
    out.push_back(std::move(packet));
    lastSendUs_ = nowUs;
  }
  if (nowUs - lastSendUs_ >= kKeepAliveUs) {
    out.push_back(buildAck(nowUs));
    lastSendUs_ = nowUs;
  }
}

int64_t Connection::nextWakeUs(int64_t nowUs) const {
  if (ackNow_) return nowUs;
  int64_t wake = lastSendUs_ + kKeepAliveUs;
  if (ackDeadlineUs_ != 0) wake = std::min(wake, ackDeadlineUs_);
  if (!tsOrder_.empty()) wake = std::min(wake, at(tsOrder_.front()).lastSentUs + rtoUs());
  if (hasSendable()) {
    const double refill = tokens_ + pacingRate_ * static_cast<double>(nowUs - lastRefillUs_) / 1e6;
    if (refill > 0) return nowUs;
    wake = std::min(wake, nowUs + 1 + static_cast<int64_t>(-refill * 1e6 / pacingRate_));
  }
  return std::max(wake, nowUs);
}

}  // namespace p2p::transport
