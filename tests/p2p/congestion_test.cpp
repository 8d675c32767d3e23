// Congestion control end to end on the virtual clock: a sender and a receiver Connection joined by
// a bottleneck (rate, drop-tail queue in bytes, random loss, one-way delay). Checks that the rate
// converges to the bottleneck, the queue stays short, and resends match what was lost.
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <set>
#include <string>

#include "transport/connection.h"
#include "wire/messages.h"

namespace p2ptest {
namespace {

using p2p::transport::Connection;
using p2p::wire::Bytes;

struct BottleneckCase {
  const char* name;
  double mbps;
  size_t queueBytes;
  int64_t oneWayUs;
  double loss;
  int64_t runUs;
  double minShare;        // goodput over the second half, as a share of the bottleneck rate
  uint64_t dropEach = 0;  // besides: drops every dropEach-th new datagram of the second half once
};

struct Outcome {
  double goodputBytesPerSecond = 0;
  double meanQueueUs = 0;
  uint64_t sent = 0, resent = 0, queueDrops = 0, randomDrops = 0;
  int64_t longestRepairUs = 0;  // from a chosen drop's first sending to the receiver having it in order
  int repairs = 0;
};

// Bulk from a to b through the bottleneck; acknowledgements come back after the one-way delay.
class BottleneckPath {
 public:
  explicit BottleneckPath(const BottleneckCase& c) : c_(c), rng_(7), a_(1, 0), b_(1, 0) {
    a_.setInitialRtt(2 * c.oneWayUs);
    b_.setInitialRtt(2 * c.oneWayUs);
  }

  Outcome run() {
    const std::vector<uint8_t> chunk(1 << 16, 0x5a);
    std::vector<uint8_t> sink(1 << 20);
    const int64_t half = c_.runUs / 2;
    uint64_t readAtHalf = 0, read = 0, sentAtHalf = 0, resentAtHalf = 0;
    double queueUsSum = 0;
    uint64_t queueSamples = 0;
    while (now_ < c_.runUs) {
      while (a_.queued() < (1u << 20)) a_.write(1, chunk.data(), chunk.size());
      std::vector<Bytes> out;
      a_.produce(now_, out);
      for (auto& d : out) {
        if (d[3] != static_cast<uint8_t>(p2p::wire::MsgType::kData)) {
          arrivals_.push(Arrival{now_ + c_.oneWayUs, order_++, true, std::move(d)});
          continue;
        }
        if (uniform() < c_.loss) {
          ++outcome_.randomDrops;
          continue;
        }
        if (dropChosen(d)) continue;
        // Drop-tail queue in front of the link.
        while (!queue_.empty() && queue_.front().first <= now_) {
          queuedBytes_ -= queue_.front().second;
          queue_.pop_front();
        }
        if (queuedBytes_ + d.size() > c_.queueBytes) {
          ++outcome_.queueDrops;
          continue;
        }
        const auto serialiseUs = static_cast<int64_t>(static_cast<double>(d.size()) * 8 / c_.mbps);
        const int64_t departUs = std::max(now_, linkFreeUs_) + serialiseUs;
        if (now_ >= half) {
          queueUsSum += static_cast<double>(departUs - serialiseUs - now_);
          ++queueSamples;
        }
        linkFreeUs_ = departUs;
        queue_.emplace_back(departUs, d.size());
        queuedBytes_ += d.size();
        arrivals_.push(Arrival{departUs + c_.oneWayUs, order_++, true, std::move(d)});
      }
      out.clear();
      b_.produce(now_, out);
      for (const auto& d : out) checkRepairs(d);
      for (auto& d : out) arrivals_.push(Arrival{now_ + c_.oneWayUs, order_++, false, std::move(d)});
      bool reopened = false;
      while (b_.available(1) > 0) read += b_.read(1, sink.data(), sink.size(), &reopened);
      if (now_ >= half && readAtHalf == 0) {
        readAtHalf = read + 1;
        sentAtHalf = a_.stats().dataSent;
        resentAtHalf = a_.stats().retransmits;
      }
      int64_t next = std::min(a_.nextWakeUs(now_), b_.nextWakeUs(now_));
      if (!arrivals_.empty()) next = std::min(next, arrivals_.top().atUs);
      now_ = std::max(now_ + 1, next);
      while (!arrivals_.empty() && arrivals_.top().atUs <= now_) {
        deliver(arrivals_.top());
        arrivals_.pop();
      }
    }
    outcome_.goodputBytesPerSecond =
        static_cast<double>(read - (readAtHalf - 1)) * 1e6 / static_cast<double>(c_.runUs - half);
    outcome_.meanQueueUs = queueSamples ? queueUsSum / static_cast<double>(queueSamples) : 0;
    outcome_.sent = a_.stats().dataSent - sentAtHalf;
    outcome_.resent = a_.stats().retransmits - resentAtHalf;
    return outcome_;
  }

 private:
  struct Arrival {
    int64_t atUs;
    uint64_t order;
    bool toB;
    Bytes data;
    bool operator>(const Arrival& o) const { return atUs != o.atUs ? atUs > o.atUs : order > o.order; }
  };

  double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }

  // Drops the first transmission of every dropEach-th packet in the second half.
  bool dropChosen(const Bytes& d) {
    if (c_.dropEach == 0 || now_ < c_.runUs / 2) return false;
    if (d[3] != static_cast<uint8_t>(p2p::wire::MsgType::kData)) return false;
    p2p::wire::ByteReader r(d);
    p2p::wire::readHeader(r);
    r.u64();
    const uint64_t pn = r.u64();
    if (pn % c_.dropEach != 0 || dropped_.contains(pn) || repaired_.contains(pn)) return false;
    dropped_.emplace(pn, now_);
    return true;
  }

  // The receiver's acknowledgements tell when a dropped packet has been repaired.
  void checkRepairs(const Bytes& d) {
    if (dropped_.empty()) return;
    p2p::wire::ByteReader r(d);
    if (p2p::wire::readHeader(r) != p2p::wire::MsgType::kAck) return;
    r.u64();
    const uint64_t cumulative = r.u64();
    while (!dropped_.empty() && dropped_.begin()->first < cumulative && dropped_.begin()->second >= 0) {
      outcome_.longestRepairUs = std::max(outcome_.longestRepairUs, now_ - dropped_.begin()->second);
      ++outcome_.repairs;
      dropped_.begin()->second = -1;
      repaired_.insert(dropped_.begin()->first);
      dropped_.erase(dropped_.begin());
    }
  }

  void deliver(const Arrival& d) {
    Connection& c = d.toB ? b_ : a_;
    p2p::wire::ByteReader r(d.data);
    const auto type = p2p::wire::readHeader(r);
    r.u64();
    if (type == p2p::wire::MsgType::kData) c.onData(r, now_);
    if (type == p2p::wire::MsgType::kAck) c.onAck(r, now_);
  }

  BottleneckCase c_;
  std::mt19937_64 rng_;
  Connection a_, b_;
  int64_t now_ = 0;
  uint64_t order_ = 0;
  int64_t linkFreeUs_ = 0;
  std::deque<std::pair<int64_t, size_t>> queue_;
  size_t queuedBytes_ = 0;
  std::priority_queue<Arrival, std::vector<Arrival>, std::greater<>> arrivals_;
  Outcome outcome_;
  std::map<uint64_t, int64_t> dropped_;  // chosen drops not yet repaired: packet number, first sent
  std::set<uint64_t> repaired_;
};

class CongestionTest : public ::testing::TestWithParam<BottleneckCase> {};

TEST_P(CongestionTest, RateConvergesToTheBottleneckWithAShortQueueAndNoResendStorm) {
  const BottleneckCase& c = GetParam();
  const Outcome o = BottleneckPath(c).run();
  const double link = c.mbps * 1e6 / 8;
  const double datagramUs = 1250 * 8 / c.mbps;
  RecordProperty("goodput_mbps", std::to_string(o.goodputBytesPerSecond * 8 / 1e6));
  std::printf(
      "%s: goodput %.3f Mbit/s (%.0f %%), queue %.1f ms, resent %llu of %llu, drops %llu queue %llu random\n",
      c.name, o.goodputBytesPerSecond * 8 / 1e6, 100 * o.goodputBytesPerSecond / link, o.meanQueueUs / 1e3,
      static_cast<unsigned long long>(o.resent), static_cast<unsigned long long>(o.sent),
      static_cast<unsigned long long>(o.queueDrops), static_cast<unsigned long long>(o.randomDrops));
  EXPECT_GE(o.goodputBytesPerSecond, c.minShare * link);
  // Bounded queueing delay: about the round trip at most (a few datagrams on very slow links).
  EXPECT_LE(o.meanQueueUs, std::max<double>(2 * c.oneWayUs, 5 * datagramUs));
  // No resend storm: resends stay near what the path really lost.
  EXPECT_LE(static_cast<double>(o.resent), (c.loss + 0.02) * static_cast<double>(o.sent) + 5);
  if (c.dropEach > 0) {
    // Repairs jump the queue of new data: a lost packet is in the receiver's hands about one round
    // trip after its loss shows, even with the link full.
    std::printf("  %d repairs, longest %.1f ms\n", o.repairs, o.longestRepairUs / 1e3);
    EXPECT_GT(o.repairs, 3);
    EXPECT_LE(static_cast<double>(o.longestRepairUs),
              3 * 2 * c.oneWayUs + 2 * o.meanQueueUs + 4 * datagramUs);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bottlenecks, CongestionTest,
    ::testing::Values(BottleneckCase{"kbit64", 0.064, 16 << 10, 20'000, 0, 120'000'000, 0.8},
                      BottleneckCase{"mbit1", 1, 32 << 10, 20'000, 0, 30'000'000, 0.85},
                      BottleneckCase{"mbit4", 4, 64 << 10, 20'000, 0, 20'000'000, 0.85},
                      BottleneckCase{"mbit10", 10, 64 << 10, 20'000, 0, 10'000'000, 0.85},
                      BottleneckCase{"mbit100", 100, 256 << 10, 20'000, 0, 6'000'000, 0.85},
                      BottleneckCase{"mbit4_loss1", 4, 64 << 10, 20'000, 0.01, 20'000'000, 0.8},
                      BottleneckCase{"mbit1_repairs", 1, 32 << 10, 20'000, 0, 30'000'000, 0.8, 97},
                      BottleneckCase{"mbit10_repairs", 10, 64 << 10, 20'000, 0, 10'000'000, 0.8, 501},
                      // Random loss on a fast path is not congestion.
                      BottleneckCase{"mbit200_loss2", 200, 1 << 20, 20'000, 0.02, 2'000'000, 0.6}),
    [](const auto& info) { return std::string(info.param.name); });

// Two bulk sessions through one bottleneck (rate, drop-tail queue), each sender with its own
// receiver; the second starts a second later. Goodput of each is counted per second.
class SharedBottleneck {
 public:
  SharedBottleneck(double mbps, size_t queueBytes, int64_t oneWayUs, int64_t secondStartUs)
      : mbps_(mbps), queueBytes_(queueBytes), oneWayUs_(oneWayUs) {
    for (int i = 0; i < 2; ++i) {
      flows_.emplace_back(std::make_unique<Flow>(i == 0 ? 0 : secondStartUs));
      flows_.back()->a.setInitialRtt(2 * oneWayUs);
      flows_.back()->b.setInitialRtt(2 * oneWayUs);
    }
  }

  // Runs until `untilUs`; returns the bytes each flow's receiver read in every second.
  std::vector<std::array<uint64_t, 2>> run(int64_t untilUs) {
    const std::vector<uint8_t> chunk(1 << 16, 0x5a);
    std::vector<uint8_t> sink(1 << 20);
    std::vector<std::array<uint64_t, 2>> perSecond(static_cast<size_t>(untilUs / 1'000'000) + 1);
    while (now_ < untilUs) {
      for (size_t i = 0; i < flows_.size(); ++i) {
        Flow& f = *flows_[i];
        if (now_ < f.startUs) continue;
        while (f.a.queued() < (1u << 20)) f.a.write(1, chunk.data(), chunk.size());
        std::vector<Bytes> out;
        f.a.produce(now_, out);
        for (auto& d : out) enqueue(i, true, std::move(d));
        out.clear();
        f.b.produce(now_, out);
        for (auto& d : out) arrivals_.push(Arrival{now_ + oneWayUs_, order_++, i, false, std::move(d)});
        bool reopened = false;
        while (f.b.available(1) > 0)
          perSecond[static_cast<size_t>(now_ / 1'000'000)][i] +=
              f.b.read(1, sink.data(), sink.size(), &reopened);
      }
      int64_t next = untilUs;
      for (const auto& f : flows_) {
        next = std::min(
            next, now_ < f->startUs ? f->startUs : std::min(f->a.nextWakeUs(now_), f->b.nextWakeUs(now_)));
      }
      if (!arrivals_.empty()) next = std::min(next, arrivals_.top().atUs);
      now_ = std::max(now_ + 1, next);
      while (!arrivals_.empty() && arrivals_.top().atUs <= now_) {
        const Arrival& d = arrivals_.top();
        Connection& c = d.toB ? flows_[d.flow]->b : flows_[d.flow]->a;
        p2p::wire::ByteReader r(d.data);
        const auto type = p2p::wire::readHeader(r);
        r.u64();
        if (type == p2p::wire::MsgType::kData) c.onData(r, now_);
        if (type == p2p::wire::MsgType::kAck) c.onAck(r, now_);
        arrivals_.pop();
      }
    }
    return perSecond;
  }

 private:
  struct Flow {
    explicit Flow(int64_t start) : a(1, start), b(1, start), startUs(start) {}
    Connection a, b;
    int64_t startUs;
  };
  struct Arrival {
    int64_t atUs;
    uint64_t order;
    size_t flow;
    bool toB;
    Bytes data;
    bool operator>(const Arrival& o) const { return atUs != o.atUs ? atUs > o.atUs : order > o.order; }
  };

  // Data shares the drop-tail queue and the link; acknowledgements travel back unhindered.
  void enqueue(size_t flow, bool toB, Bytes d) {
    if (d[3] != static_cast<uint8_t>(p2p::wire::MsgType::kData)) {
      arrivals_.push(Arrival{now_ + oneWayUs_, order_++, flow, toB, std::move(d)});
      return;
    }
    while (!queue_.empty() && queue_.front().first <= now_) {
      queuedBytes_ -= queue_.front().second;
      queue_.pop_front();
    }
    if (queuedBytes_ + d.size() > queueBytes_) return;
    const auto serialiseUs = static_cast<int64_t>(static_cast<double>(d.size()) * 8 / mbps_);
    linkFreeUs_ = std::max(now_, linkFreeUs_) + serialiseUs;
    queue_.emplace_back(linkFreeUs_, d.size());
    queuedBytes_ += d.size();
    arrivals_.push(Arrival{linkFreeUs_ + oneWayUs_, order_++, flow, toB, std::move(d)});
  }

  double mbps_;
  size_t queueBytes_;
  int64_t oneWayUs_;
  std::vector<std::unique_ptr<Flow>> flows_;
  int64_t now_ = 0;
  uint64_t order_ = 0;
  int64_t linkFreeUs_ = 0;
  std::deque<std::pair<int64_t, size_t>> queue_;
  size_t queuedBytes_ = 0;
  std::priority_queue<Arrival, std::vector<Arrival>, std::greater<>> arrivals_;
};

struct SharingCase {
  const char* name;
  double mbps;
  size_t queueBytes;
  int64_t oneWayUs;
};

class SharedBottleneckTest : public ::testing::TestWithParam<SharingCase> {};

TEST_P(SharedBottleneckTest, TwoSessionsShareABottleneckWithinTenSeconds) {
  // The second session joins after a second, when the first already holds the whole link.
  const SharingCase& c = GetParam();
  SharedBottleneck path(c.mbps, c.queueBytes, c.oneWayUs, 1'000'000);
  const auto perSecond = path.run(16'000'000);
  std::string shares;
  for (size_t s = 0; s < perSecond.size() - 1; ++s) {
    const double total = static_cast<double>(perSecond[s][0] + perSecond[s][1]);
    shares += " " + std::to_string(
                        total > 0 ? static_cast<int>(100 * static_cast<double>(perSecond[s][1]) / total) : 0);
  }
  std::printf("%s: second session's share per second (%%):%s\n", c.name, shares.c_str());
  // From ten seconds after the second joined: each has 40-60 % and together they fill the link.
  uint64_t first = 0, second = 0;
  for (size_t s = 11; s < 15; ++s) {
    first += perSecond[s][0];
    second += perSecond[s][1];
  }
  const double total = static_cast<double>(first + second);
  EXPECT_GE(static_cast<double>(second) / total, 0.4);
  EXPECT_LE(static_cast<double>(second) / total, 0.6);
  EXPECT_GE(total / 4, 0.85 * c.mbps * 1e6 / 8);
}

INSTANTIATE_TEST_SUITE_P(Sharing, SharedBottleneckTest,
                         ::testing::Values(SharingCase{"mbit4_rtt40", 4, 64 << 10, 20'000},
                                           SharingCase{"mbit4_rtt20", 4, 64 << 10, 10'000},
                                           SharingCase{"mbit10_rtt40", 10, 64 << 10, 20'000},
                                           SharingCase{"mbit10_rtt20", 10, 64 << 10, 10'000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace p2ptest
