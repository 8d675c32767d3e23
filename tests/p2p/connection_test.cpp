// The reliable stream engine on its own, over a simulated link with a virtual clock: fast,
// repeatable, and able to lose, reorder and duplicate exactly as asked.
#include "transport/connection.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <queue>
#include <random>

#ifdef __linux__
#include <unistd.h>
#endif

#include "p2p_test_util.h"
#include "wire/messages.h"

namespace p2ptest {
namespace {

using p2p::transport::Connection;
using p2p::wire::Bytes;

struct LinkConfig {
  const char* name;
  int64_t delayUs;
  double loss;
  double reorder;
  double duplicate;
  double lossOfAcks;
  int64_t batchUs = 0;  // datagrams arriving within this time are handed over together
};

// Two connections joined by a lossy link; time advances only through run().
class SimulatedPath {
 public:
  SimulatedPath(const LinkConfig& link, uint64_t seed) : link_(link), rng_(seed), a_(1, 0), b_(1, 0) {}

  Connection& a() { return a_; }
  Connection& b() { return b_; }
  int64_t now() const { return now_; }
  // Every datagram sent in [fromUs, untilUs) is lost, both ways (an outage of the path).
  void setOutage(int64_t fromUs, int64_t untilUs) {
    outageFromUs_ = fromUs;
    outageUntilUs_ = untilUs;
  }

  // Advances the clock to `untilUs`, moving datagrams and firing timers.
  void run(int64_t untilUs, const std::function<bool()>& done) {
    while (now_ < untilUs && !done()) {
      Step(a_, true);
      Step(b_, false);
      int64_t next = std::min(a_.nextWakeUs(now_), b_.nextWakeUs(now_));
      if (!inFlight_.empty()) next = std::min(next, inFlight_.top().arriveUs);
      now_ = std::max(now_ + 1, std::min(next, untilUs));
      if (link_.batchUs > 0) now_ = (now_ / link_.batchUs + 1) * link_.batchUs;
      while (!inFlight_.empty() && inFlight_.top().arriveUs <= now_) {
        deliver(inFlight_.top());
        inFlight_.pop();
      }
    }
  }

 private:
  struct Datagram {
    int64_t arriveUs;
    uint64_t order;
    bool toB;
    Bytes data;
    bool operator>(const Datagram& o) const {
      return arriveUs != o.arriveUs ? arriveUs > o.arriveUs : order > o.order;
    }
  };

  double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }

  void Step(Connection& c, bool toB) {
    std::vector<Bytes> out;
    c.produce(now_, out);
    for (auto& d : out) {
      if (now_ >= outageFromUs_ && now_ < outageUntilUs_) continue;
      const bool isAck = d[3] == static_cast<uint8_t>(p2p::wire::MsgType::kAck);
      if (uniform() < (isAck ? link_.lossOfAcks : link_.loss)) continue;
      int64_t arrive = now_ + link_.delayUs;
      if (uniform() < link_.reorder) arrive += link_.delayUs / 2 + 3000;
      if (uniform() < link_.duplicate) inFlight_.push(Datagram{arrive + 50, order_++, toB, d});
      inFlight_.push(Datagram{arrive, order_++, toB, std::move(d)});
    }
  }

  void deliver(const Datagram& d) {
    Connection& c = d.toB ? b_ : a_;
    p2p::wire::ByteReader r(d.data);
    const auto type = p2p::wire::readHeader(r);
    r.u64();
    if (type == p2p::wire::MsgType::kData) c.onData(r, now_);
    if (type == p2p::wire::MsgType::kAck) c.onAck(r, now_);
  }

  LinkConfig link_;
  std::mt19937_64 rng_;
  Connection a_;
  Connection b_;
  int64_t now_ = 0;
  int64_t outageFromUs_ = 0;
  int64_t outageUntilUs_ = 0;
  uint64_t order_ = 0;
  std::priority_queue<Datagram, std::vector<Datagram>, std::greater<>> inFlight_;
};

std::vector<char> drain(Connection& c, int channel) {
  std::vector<char> out(c.available(channel));
  bool reopened = false;
  c.read(channel, reinterpret_cast<uint8_t*>(out.data()), out.size(), &reopened);
  return out;
}

class ConnectionLinkTest : public ::testing::TestWithParam<LinkConfig> {};

TEST_P(ConnectionLinkTest, BothChannelsArriveCompleteAndInOrderBothWays) {
  SimulatedPath path(GetParam(), 42);
  const auto video = pattern(2 << 20, 1);
  const auto controlAB = pattern(50000, 2);
  const auto controlBA = pattern(30000, 3);
  // Written in pieces, the way a camera writes frames and commands.
  for (size_t off = 0; off < video.size(); off += 65536) {
    path.a().write(1, reinterpret_cast<const uint8_t*>(video.data()) + off,
                   std::min<size_t>(65536, video.size() - off));
  }
  for (size_t off = 0; off < controlAB.size(); off += 1000) {
    path.a().write(0, reinterpret_cast<const uint8_t*>(controlAB.data()) + off, 1000);
  }
  path.b().write(0, reinterpret_cast<const uint8_t*>(controlBA.data()), controlBA.size());

  std::vector<char> gotVideo, gotAB, gotBA;
  path.run(60'000'000, [&] {
    auto v = drain(path.b(), 1);
    gotVideo.insert(gotVideo.end(), v.begin(), v.end());
    auto c = drain(path.b(), 0);
    gotAB.insert(gotAB.end(), c.begin(), c.end());
    auto d = drain(path.a(), 0);
    gotBA.insert(gotBA.end(), d.begin(), d.end());
    return path.a().allAcked() && path.b().allAcked() && gotVideo.size() == video.size();
  });
  EXPECT_TRUE(gotVideo == video);
  EXPECT_TRUE(gotAB == controlAB);
  EXPECT_TRUE(gotBA == controlBA);
  EXPECT_TRUE(path.a().allAcked());
  EXPECT_EQ(path.a().unacked(1), 0u);
  std::printf("[ %s ] %.2f s simulated, %llu data packets, %llu resent\n", GetParam().name, path.now() / 1e6,
              static_cast<unsigned long long>(path.a().stats().dataSent),
              static_cast<unsigned long long>(path.a().stats().retransmits));
  if (GetParam().loss == 0 && GetParam().reorder == 0) {
    EXPECT_EQ(path.a().stats().retransmits, 0u);
  }
}

TEST(ConnectionWindowTest, LargeWindowsWithManyHolesResendOnlyWhatWasLost) {
  // Megabytes in flight at 15 % loss leave hundreds of holes above the cumulative point, more than
  // one acknowledgement can list; the receiver takes datagrams in batches, as a busy I/O thread
  // does, so one acknowledgement covers many new packets.
  SimulatedPath path(LinkConfig{"wide", 50'000, 0.15, 0, 0, 0.15, 10'000}, 7);
  const auto data = pattern(12 << 20, 5);
  path.a().write(1, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  std::vector<char> got;
  path.run(120'000'000, [&] {
    auto v = drain(path.b(), 1);
    got.insert(got.end(), v.begin(), v.end());
    return got.size() == data.size() && path.a().allAcked();
  });
  EXPECT_TRUE(got == data);
  const auto& stats = path.a().stats();
  std::printf("[ wide ] %.2f s simulated, %llu data packets, %llu resent\n", path.now() / 1e6,
              static_cast<unsigned long long>(stats.dataSent),
              static_cast<unsigned long long>(stats.retransmits));
  EXPECT_LT(static_cast<double>(stats.retransmits), 0.3 * static_cast<double>(stats.dataSent));
}

INSTANTIATE_TEST_SUITE_P(Links, ConnectionLinkTest,
                         ::testing::Values(LinkConfig{"clean", 20'000, 0, 0, 0, 0},
                                           LinkConfig{"loss2", 20'000, 0.02, 0, 0, 0.02},
                                           LinkConfig{"loss5_reorder_dup", 5'000, 0.05, 0.05, 0.05, 0.05},
                                           LinkConfig{"acks_mostly_lost", 10'000, 0.01, 0, 0, 0.5},
                                           LinkConfig{"long_path_loss10", 75'000, 0.10, 0.02, 0.02, 0.10}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a hostile peer: what it may cost the other side ----------------------------------------

Bytes dataDatagram(uint64_t pn, uint8_t channel, size_t size) {
  Bytes d;
  p2p::wire::ByteWriter w(d);
  p2p::wire::writeSessionHeader(w, p2p::wire::MsgType::kData, 1);
  w.u64(pn);
  w.u32(0);
  w.u8(channel);
  for (size_t i = 0; i < size; ++i) w.u8(static_cast<uint8_t>(pn + i));
  return d;
}

// Feeds a datagram the way the endpoint does: positioned after the session header.
bool feedData(Connection& c, const Bytes& d, int64_t nowUs) {
  p2p::wire::ByteReader r(d);
  p2p::wire::readHeader(r);
  r.u64();
  return c.onData(r, nowUs);
}

size_t residentBytes() {
#ifdef __linux__
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
#else
  return 0;
#endif
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasureRss = false;  // the sanitizer's allocator keeps its own books
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMeasureRss = false;
#else
constexpr bool kMeasureRss = true;
#endif
#else
constexpr bool kMeasureRss = true;
#endif

struct FloodCase {
  const char* name;
  uint64_t count;
  size_t size;
  bool holdFirst;  // pn 0 never comes: everything waits behind the gap
};

class ReceiveWindowFloodTest : public ::testing::TestWithParam<FloodCase> {};

TEST_P(ReceiveWindowFloodTest, MemoryStaysWithinTheWindowAndWhatWasTakenArrivesIntact) {
  const FloodCase& c = GetParam();
  const size_t rssBefore = residentBytes();
  Connection receiver(1, 0);
  const uint64_t first = c.holdFirst ? 1 : 0;
  Bytes d;
  for (uint64_t pn = first; pn < first + c.count; ++pn) {
    d = dataDatagram(pn, 1, c.size);
    feedData(receiver, d, 0);
  }
  const size_t limit = p2p::transport::kReceiveWindow + p2p::transport::kReceiveWindow / 8;
  EXPECT_LE(receiver.bufferedCharge(), limit);
  if (kMeasureRss) {
    EXPECT_LT(residentBytes() - std::min(rssBefore, residentBytes()), limit + (8u << 20));
  }
  EXPECT_GT(receiver.stats().overWindow, 0u);  // the flood did go beyond the window
  if (c.holdFirst) {
    EXPECT_EQ(receiver.available(1), 0u);
    feedData(receiver, dataDatagram(0, 1, c.size), 0);  // the gap fills
  }
  // Whatever was taken is readable, in order and intact; reading reopens the window.
  std::vector<uint8_t> got(receiver.available(1));
  bool reopened = false;
  receiver.read(1, got.data(), got.size(), &reopened);
  const uint64_t taken = got.size() / c.size;
  ASSERT_GT(taken, 0u);
  for (uint64_t pn = 0; pn < taken; ++pn) {
    ASSERT_EQ(got[pn * c.size], static_cast<uint8_t>(pn)) << "packet " << pn;
  }
  EXPECT_TRUE(feedData(receiver, dataDatagram(taken, 1, c.size), 0));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceiveWindowFloodTest,
                         ::testing::Values(FloodCase{"unread_flood", 40000, 1200, false},
                                           FloodCase{"one_byte_flood", 400000, 1, false},
                                           FloodCase{"held_gap", 40000, 1200, true},
                                           FloodCase{"held_gap_one_byte", 400000, 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Feeds an acknowledgement or data datagram to `c` as the endpoint does.
void feedAny(Connection& c, const Bytes& d, int64_t nowUs) {
  p2p::wire::ByteReader r(d);
  const auto type = p2p::wire::readHeader(r);
  r.u64();
  if (type == p2p::wire::MsgType::kData) c.onData(r, nowUs);
  if (type == p2p::wire::MsgType::kAck) c.onAck(r, nowUs);
}

bool isData(const Bytes& d) { return d[3] == static_cast<uint8_t>(p2p::wire::MsgType::kData); }

TEST(ConnectionBacklogTest, CountsWhatTheReceiverHoldsBehindAGapUntilTheRepairArrives) {
  Connection sender(1, 0), receiver(1, 0);
  sender.setInitialRtt(20'000);
  receiver.setInitialRtt(20'000);
  constexpr size_t kBytes = 20 * 1200;
  const auto data = pattern(kBytes, 4);
  sender.write(1, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  EXPECT_EQ(sender.undelivered(1), kBytes);
  // Everything leaves within a few milliseconds (well inside the first window and the time-out).
  std::vector<Bytes> sent;
  for (int64_t t = 0; t < 5'000 && sent.size() < 20; t += 250) {
    std::vector<Bytes> out;
    sender.produce(t, out);
    for (auto& d : out)
      if (isData(d)) sent.push_back(std::move(d));
  }
  ASSERT_EQ(sent.size(), 20u);
  // The first datagram is lost; the other 19 arrive and are acknowledged ahead of the gap.
  int64_t t = 10'000;
  for (size_t i = 1; i < sent.size(); ++i) feedData(receiver, sent[i], t);
  std::vector<Bytes> acks;
  receiver.produce(t, acks);
  ASSERT_FALSE(acks.empty());
  t += 10'000;
  for (const auto& a : acks) feedAny(sender, a, t);
  EXPECT_EQ(sender.unacked(1), 1200u) << "only the lost datagram is unacknowledged";
  EXPECT_EQ(receiver.available(1), 0u) << "the rest waits behind the gap";
  EXPECT_EQ(sender.undelivered(1), kBytes) << "and nothing of it is readable yet";
  EXPECT_EQ(sender.undelivered(0), 0u);
  // The repair goes out and fills the gap: now everything is readable, and counted so.
  std::vector<Bytes> repair;
  for (; t < 200'000 && repair.empty(); t += 1'000) {
    std::vector<Bytes> out;
    sender.produce(t, out);
    for (auto& d : out)
      if (isData(d)) repair.push_back(std::move(d));
  }
  ASSERT_EQ(repair.size(), 1u);
  feedData(receiver, repair.front(), t);
  EXPECT_EQ(receiver.available(1), kBytes);
  acks.clear();
  receiver.produce(t, acks);
  for (const auto& a : acks) feedAny(sender, a, t + 10'000);
  EXPECT_EQ(sender.undelivered(1), 0u);
  EXPECT_EQ(sender.unacked(1), 0u);
}

// A sender with a window of packets in flight, and a crafted acknowledgement for it.
struct AckCase {
  const char* name;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // offset above the cumulative point, length
  bool valid;
};

std::vector<std::pair<uint32_t, uint32_t>> repeated(int count, uint32_t offset, uint32_t length) {
  return std::vector<std::pair<uint32_t, uint32_t>>(static_cast<size_t>(count), {offset, length});
}

std::vector<std::pair<uint32_t, uint32_t>> disjoint(int count) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (int i = 0; i < count; ++i) out.emplace_back(2 * i + 1, 1);
  return out;
}

class CraftedAckTest : public ::testing::TestWithParam<AckCase> {};

TEST_P(CraftedAckTest, WorkIsBoundedByTheWindowAndNothingIsAckedFalsely) {
  Connection sender(1, 0);
  const auto data = pattern(4 << 20, 9);
  sender.write(1, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  // A clean path with 20 ms round trips first, so the sender's window opens to what it measures.
  Connection receiver(1, 0);
  std::deque<std::pair<int64_t, Bytes>> toReceiver, toSender;
  int64_t t = 0;
  std::vector<Bytes> out;
  for (; t < 300'000; t += 250) {
    out.clear();
    if (t < 250'000) sender.produce(t, out);  // the last 50 ms only settle what is under way
    for (auto& d : out) toReceiver.emplace_back(t + 10'000, std::move(d));
    out.clear();
    receiver.produce(t, out);
    for (auto& d : out) toSender.emplace_back(t + 10'000, std::move(d));
    for (auto* q : {&toReceiver, &toSender}) {
      while (!q->empty() && q->front().first <= t) {
        p2p::wire::ByteReader r(q->front().second);
        const auto type = p2p::wire::readHeader(r);
        r.u64();
        if (type == p2p::wire::MsgType::kData) receiver.onData(r, t);
        if (type == p2p::wire::MsgType::kAck) sender.onAck(r, t);
        q->pop_front();
      }
    }
    drain(receiver, 1);
  }
  // Then silence: everything sent from here on stays unacknowledged.
  ASSERT_EQ(sender.bytesInFlight(), 0u);
  sender.write(1, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  const uint64_t base = sender.stats().dataSent;
  out.clear();
  sender.produce(t, out);
  for (t += 1000; sender.bytesInFlight() + 1200 <= 256u << 10 && t < 3'000'000; t += 1000)
    sender.produce(t, out);
  ASSERT_EQ(sender.bytesInFlight(), out.size() * 1200);  // only the new ones are in flight
  const uint64_t outstanding = out.size();
  ASSERT_GT(outstanding, 200u);
  const uint64_t unackedBefore = sender.unacked(1);
  const uint64_t workBefore = sender.stats().ackWork;

  Bytes ack;
  p2p::wire::ByteWriter w(ack);
  w.u64(base);  // cumulative: the first packet sent in silence still missing
  w.u8(0);
  w.u32(0);
  w.u32(0);
  w.u32(16u << 20);
  w.u8(static_cast<uint8_t>(GetParam().ranges.size()));
  for (const auto& [offset, length] : GetParam().ranges) {
    w.u32(offset);
    w.u32(length);
  }
  p2p::wire::ByteReader r(ack);
  sender.onAck(r, t);
  EXPECT_LE(sender.stats().ackWork - workBefore, outstanding);
  if (GetParam().valid) {
    EXPECT_LT(sender.unacked(1), unackedBefore);
  } else {
    EXPECT_EQ(sender.unacked(1), unackedBefore);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CraftedAckTest,
                         ::testing::Values(AckCase{"overlapping_190", repeated(190, 1, 200), false},
                                           AckCase{"overlapping_128", repeated(128, 1, 200), false},
                                           AckCase{"descending", {{100, 10}, {50, 10}}, false},
                                           AckCase{"touching", {{10, 10}, {20, 10}}, false},
                                           AckCase{"empty_range", {{10, 0}}, false},
                                           AckCase{"beyond_what_was_sent", {{10, 100000}}, false},
                                           AckCase{"disjoint_100", disjoint(100), true},
                                           AckCase{"one_range", {{1, 150}}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A live stream (20 KiB every 33 ms, 20 ms one-way) through an outage of the path, as while an
// address change is being proven: once the path carries again, the receiver's next keep-alive
// (at most 250 ms away) brings the repairs at once, however far the sender's time-outs backed off.
TEST(ConnectionOutageTest, DeliveryResumesWithinAKeepAliveOfTheOutageEnd) {
  for (const int64_t outageMs : {300, 700, 1500, 3000}) {
    SCOPED_TRACE(outageMs);
    SimulatedPath path(LinkConfig{"outage", 20'000, 0, 0, 0, 0}, 5);
    constexpr int64_t kFrameUs = 33'333;
    constexpr int64_t kOutageStartUs = 1'000'000;
    const int64_t outageEndUs = kOutageStartUs + outageMs * 1000;
    path.setOutage(kOutageStartUs, outageEndUs);
    const auto frame = pattern(20 * 1024, 7);
    size_t received = 0, written = 0;
    int64_t resumedUs = -1;
    for (int64_t t = 0; t < outageEndUs + 2'000'000; t += kFrameUs) {
      written += frame.size();
      path.a().write(1, reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
      path.run(t + kFrameUs, [] { return false; });
      const size_t got = drain(path.b(), 1).size();
      received += got;
      if (resumedUs < 0 && path.now() > outageEndUs && got > 0) resumedUs = path.now();
    }
    ASSERT_GT(resumedUs, 0);
    const int64_t gapMs = (resumedUs - outageEndUs) / 1000;
    // Keep-alive interval + a round trip + a base time-out + one frame of polling.
    EXPECT_LE(gapMs, 250 + 40 + 100 + 34);
    path.run(path.now() + 2'000'000, [&] { return path.a().allAcked(); });
    received += drain(path.b(), 1).size();
    EXPECT_EQ(received, written);
    std::printf("[ outage %lld ms ] delivery resumed %lld ms after its end\n",
                static_cast<long long>(outageMs), static_cast<long long>(gapMs));
  }
}

TEST(ConnectionDuplicateTest, DuplicatesDrawAtMostOneImmediateAckPerRoundTrip) {
  Connection receiver(1, 0);
  receiver.setInitialRtt(20'000);
  const Bytes d = dataDatagram(0, 1, 100);
  feedData(receiver, d, 0);
  std::vector<Bytes> out;
  receiver.produce(0, out);
  out.clear();
  // A thousand copies within one round trip.
  for (int i = 0; i < 1000; ++i) {
    feedData(receiver, d, 1000 + i);
    receiver.produce(1000 + i, out);
  }
  EXPECT_LE(out.size(), 1u);
  EXPECT_EQ(receiver.stats().duplicates, 1000u);
  // A round trip later a duplicate is answered again: a lost acknowledgement is still repaired.
  out.clear();
  feedData(receiver, d, 30'000);
  receiver.produce(30'000, out);
  EXPECT_EQ(out.size(), 1u);
}

// ---- the process-wide receive budget --------------------------------------------------------

struct BudgetCase {
  const char* name;
  size_t budget;
  int sessions;
  uint64_t datagramsEach;  // in order, 1200 bytes each, never read
};

class ReceiveBudgetTest : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(ReceiveBudgetTest, SessionsTogetherStayWithinTheBudgetAndReadingMakesRoom) {
  const BudgetCase& c = GetParam();
  p2p::transport::ReceiveBudget budget(c.budget);
  {
    std::vector<std::unique_ptr<Connection>> sessions;
    for (int i = 0; i < c.sessions; ++i) {
      sessions.push_back(std::make_unique<Connection>(1, 0));
      sessions.back()->setReceiveBudget(&budget);
    }
    for (uint64_t pn = 0; pn < c.datagramsEach; ++pn)
      for (auto& s : sessions) feedData(*s, dataDatagram(pn, 1, 1200), 0);
    size_t held = 0;
    for (auto& s : sessions) held += s->bufferedCharge();
    EXPECT_LE(held, c.budget) << c.name;
    EXPECT_EQ(budget.used(), held) << c.name;
    EXPECT_GT(sessions.back()->stats().overWindow, 0u) << c.name << ": the sessions did go beyond the budget";
    // What one session's reader takes out, another session may fill again.
    std::vector<uint8_t> buf(sessions[0]->available(1));
    bool reopened = false;
    sessions[0]->read(1, buf.data(), buf.size(), &reopened);
    auto& last = *sessions.back();
    const uint64_t next = last.available(1) / 1200;
    EXPECT_TRUE(feedData(last, dataDatagram(next, 1, 1200), 0)) << c.name;
  }
  EXPECT_EQ(budget.used(), 0u) << c.name << ": closed sessions gave their share back";
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceiveBudgetTest,
                         ::testing::Values(BudgetCase{"two_sessions", 1u << 20, 2, 1000},
                                           BudgetCase{"eight_sessions", 4u << 20, 8, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace p2ptest
