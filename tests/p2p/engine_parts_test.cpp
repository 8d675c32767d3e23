// The stream engine's parts on their own, fed with a virtual clock: round-trip estimate, loss
// decisions, rate and pacing, acknowledgement timing and the stream buffers.
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "transport/ack_tracker.h"
#include "transport/loss_detector.h"
#include "transport/rate_controller.h"
#include "transport/rtt_estimator.h"
#include "transport/stream_buffers.h"

namespace p2ptest {
namespace {

using namespace p2p::transport;
using p2p::wire::Bytes;

// ---- round-trip estimator

struct RttCase {
  const char* name;
  int64_t seedUs;                                    // 0: no handshake seed
  std::vector<std::pair<int64_t, int64_t>> samples;  // (time, sample)
  int64_t srttUs, rttvarUs, minUs;
  int backoff;
  int64_t rtoUs;
};

class RttEstimatorTest : public ::testing::TestWithParam<RttCase> {};

TEST_P(RttEstimatorTest, SmoothsTracksTheMinimumAndDerivesTheTimeOut) {
  const RttCase& c = GetParam();
  RttEstimator rtt;
  if (c.seedUs) rtt.seed(c.seedUs);
  for (const auto& [t, sample] : c.samples) rtt.addSample(sample, t);
  EXPECT_EQ(rtt.smoothedUs(), c.srttUs);
  EXPECT_EQ(rtt.variationUs(), c.rttvarUs);
  EXPECT_EQ(rtt.minUs(), c.minUs);
  EXPECT_EQ(rtt.rtoUs(c.backoff), c.rtoUs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RttEstimatorTest,
    ::testing::Values(
        RttCase{"Unmeasured", 0, {}, 100'000, 50'000, 100'000, 0, 305'000},
        RttCase{"FirstSampleReplacesTheSeed", 20'000, {{1000, 40'000}}, 40'000, 20'000, 20'000, 0, 125'000},
        RttCase{
            "LaterSamplesAreSmoothed", 0, {{0, 80'000}, {1, 160'000}}, 90'000, 50'000, 80'000, 0, 295'000},
        RttCase{"SteadyPathTimesOutAtTwiceTheRoundTrip",
                0,
                {{0, 20'000}, {1, 20'000}, {2, 20'000}, {3, 20'000}, {4, 20'000}, {5, 20'000}, {6, 20'000}},
                20'000,
                1'779,
                20'000,
                0,
                45'000},
        RttCase{"MinimumExpiresAfterTenSeconds",
                0,
                {{0, 10'000}, {11'000'000, 30'000}},
                12'500,
                8'750,
                30'000,
                0,
                52'500},
        RttCase{"TinyRoundTripHasATenMillisecondFloor", 0, {{0, 100}}, 100, 50, 100, 0, 10'000},
        RttCase{"BackoffDoubles", 0, {{0, 20'000}}, 20'000, 10'000, 20'000, 2, 260'000},
        RttCase{"BackoffStopsAtTwoSeconds", 0, {{0, 20'000}}, 20'000, 10'000, 20'000, 6, 2'000'000}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- loss detector

struct Acked {
  uint64_t pn;
  int64_t sentUs;
  int transmissions;
  int64_t ackedUs;
};
struct LossCase {
  const char* name;
  std::vector<Acked> acked;
  uint64_t pn;
  int64_t sentUs;
  int transmissions;
  bool lost;
};

class LossDetectorTest : public ::testing::TestWithParam<LossCase> {};

TEST_P(LossDetectorTest, DecidesByTimeAndByCount) {
  const LossCase& c = GetParam();
  constexpr int64_t kSrtt = 40'000, kMinRtt = 40'000;  // reordering window: 10 ms
  LossDetector detector;
  for (const Acked& a : c.acked) detector.onAcked(a.pn, a.sentUs, a.transmissions, a.ackedUs, kMinRtt);
  EXPECT_EQ(detector.isLost(c.pn, c.sentUs, c.transmissions, kSrtt), c.lost);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LossDetectorTest,
    ::testing::Values(
        LossCase{"NothingAcked", {}, 0, 0, 1, false},
        LossCase{"SentWellBeforeAnArrivedPacket", {{5, 20'000, 1, 60'000}}, 1, 5'000, 1, true},
        LossCase{"WithinTheReorderingWindow", {{2, 9'000, 1, 50'000}}, 1, 5'000, 1, false},
        LossCase{"PassedByThreeInOneBurst", {{4, 0, 1, 40'000}}, 1, 0, 1, true},
        LossCase{"PassedByTwoOnly", {{3, 0, 1, 40'000}}, 1, 0, 1, false},
        LossCase{"ResendIsNotJudgedByCount", {{9, 0, 1, 40'000}}, 1, 0, 2, false},
        // Acknowledged sooner than a round trip after its resend: the first copy
        // arrived, which says nothing about resends sent since.
        LossCase{"AmbiguousAckOfAResendDoesNotAdvanceTime", {{1, 100'000, 2, 110'000}}, 7, 50'000, 2, false},
        LossCase{"ClearAckOfAResendAdvancesTime", {{1, 100'000, 2, 150'000}}, 7, 50'000, 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- rate controller

struct RateCase {
  const char* name;
  double deliveryMbps;
  int64_t rttUs;
};

class RateControllerTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateControllerTest, PacingFollowsTheDeliveryRateAndSpacesDatagrams) {
  const RateCase& c = GetParam();
  constexpr size_t kDatagram = 1250;
  RateController rate(0, 32 * kDatagram);
  const double bytesPerUs = c.deliveryMbps / 8;
  // Acknowledgements arrive every millisecond at the delivery rate for a few seconds.
  for (int64_t t = 1000; t <= 3'000'000; t += 1000) {
    rate.onAcked(static_cast<size_t>(bytesPerUs * 1000));
    rate.update(t, c.rttUs, c.rttUs);
  }
  const double delivery = c.deliveryMbps * 1e6 / 8;
  EXPECT_GE(rate.pacingRate(), delivery);                        // never paces below what the path delivers
  EXPECT_GE(rate.congestionWindow(), delivery * c.rttUs / 1e6);  // at least one bandwidth-delay product
  // Sending as fast as pacing allows for one second leaves the pacing rate plus one burst at most.
  int64_t t = 3'000'000;
  size_t sent = 0;
  while (t < 4'000'000) {
    rate.refill(t);
    while (rate.maySend()) {
      rate.spend(kDatagram);
      sent += kDatagram;
    }
    const int64_t next = rate.nextSendUs(t);
    ASSERT_GT(next, t);
    t = next;
  }
  EXPECT_NEAR(static_cast<double>(sent), rate.pacingRate(), rate.pacingRate() * 0.01 + 64 * kDatagram);
}

INSTANTIATE_TEST_SUITE_P(Cases, RateControllerTest,
                         ::testing::Values(RateCase{"Fast", 100, 20'000}, RateCase{"VeryFast", 400, 5'000},
                                           RateCase{"LongPath", 100, 150'000}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- acknowledgement tracker

enum class Event { kCheck, kData, kDuplicate, kUrge, kSent };
struct AckStep {
  int64_t atUs;
  Event event;
  bool dueAfter;
};
struct AckCase {
  const char* name;
  std::vector<AckStep> steps;
};

class AckTrackerTest : public ::testing::TestWithParam<AckCase> {};

TEST_P(AckTrackerTest, AcknowledgesWhenDue) {
  constexpr int64_t kSrtt = 30'000;
  AckTracker tracker;
  for (const AckStep& s : GetParam().steps) {
    switch (s.event) {
      case Event::kCheck:
        break;
      case Event::kData:
        tracker.onData(static_cast<uint32_t>(s.atUs), s.atUs);
        break;
      case Event::kDuplicate:
        tracker.onDuplicate(s.atUs, kSrtt);
        break;
      case Event::kUrge:
        tracker.urge();
        break;
      case Event::kSent:
        tracker.onAckSent();
        break;
    }
    EXPECT_EQ(tracker.due(s.atUs), s.dueAfter) << "at " << s.atUs;
    if (s.dueAfter) {
      EXPECT_LE(tracker.nextDueUs(s.atUs), s.atUs);
    }
  }
}

std::vector<AckStep> eightPackets() {
  std::vector<AckStep> steps;
  for (int i = 0; i < 8; ++i) steps.push_back({i * 10, Event::kData, i == 7});
  return steps;
}

INSTANTIATE_TEST_SUITE_P(Cases, AckTrackerTest,
                         ::testing::Values(AckCase{"OnePacketWaitsTwoMilliseconds",
                                                   {{0, Event::kData, false},
                                                    {1'999, Event::kCheck, false},
                                                    {2'000, Event::kCheck, true},
                                                    {2'000, Event::kSent, false},
                                                    {5'000, Event::kData, false},
                                                    {6'999, Event::kCheck, false},
                                                    {6'999, Event::kUrge, true}}},
                                           AckCase{"EveryEighthPacketAtOnce", eightPackets()},
                                           AckCase{"DuplicatesOncePerRoundTrip",
                                                   {{0, Event::kDuplicate, true},
                                                    {0, Event::kSent, false},
                                                    {29'999, Event::kDuplicate, false},
                                                    {30'000, Event::kDuplicate, true}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AckTrackerTest, EchoesTheLatestTimestampAndHoldTime) {
  AckTracker tracker;
  EXPECT_FALSE(tracker.hasEcho());
  tracker.onData(111, 1'000);
  tracker.onData(222, 1'500);
  EXPECT_TRUE(tracker.hasEcho());
  EXPECT_EQ(tracker.echoTimestamp(), 222u);
  EXPECT_EQ(tracker.holdUs(2'100), 600u);
  tracker.onAckSent();
  EXPECT_FALSE(tracker.hasEcho());
  EXPECT_EQ(tracker.nextDueUs(5'000), INT64_MAX);
}

// ---- stream buffers

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(SendStreamTest, PacketisesAcrossWritesAndCountsWhatIsUnacknowledged) {
  SendStream tx;
  tx.write(reinterpret_cast<const uint8_t*>("abcde"), 5);
  tx.write(reinterpret_cast<const uint8_t*>("fgh"), 3);
  tx.write(nullptr, 0);
  EXPECT_EQ(tx.queued(), 8u);
  const struct {
    size_t max;
    std::string expected;
  } takes[] = {{3, "abc"}, {4, "defg"}, {9, "h"}, {9, ""}};
  for (const auto& t : takes) EXPECT_EQ(tx.take(t.max), bytesOf(t.expected));
  EXPECT_EQ(tx.queued(), 0u);
  EXPECT_EQ(tx.unacked(), 8u);
  tx.onAcked(7);
  EXPECT_EQ(tx.unacked(), 1u);
}

TEST(ReceiveStreamTest, ReadsAcrossPayloadsAndReportsFreedOnes) {
  ReceiveStream rx;
  rx.push(bytesOf("abc"));
  rx.push(bytesOf("de"));
  rx.push(bytesOf("fghi"));
  const struct {
    size_t size;
    std::string expected;
    size_t freed;
  } reads[] = {{2, "ab", 0}, {4, "cdef", 2}, {10, "ghi", 1}, {10, "", 0}};
  for (const auto& r : reads) {
    std::string out(r.size, '\0');
    size_t freed = 99;
    out.resize(rx.read(reinterpret_cast<uint8_t*>(out.data()), r.size, &freed));
    EXPECT_EQ(out, r.expected);
    EXPECT_EQ(freed, r.freed);
  }
  EXPECT_EQ(rx.available(), 0u);
}

TEST(ReorderBufferTest, ReportsRangesLowestFirstAndReleasesInOrder) {
  ReorderBuffer reorder;
  for (uint64_t pn : {12u, 5u, 6u, 9u, 7u, 20u, 5u}) reorder.insert(pn, 1, bytesOf(std::string(pn, 'x')));
  EXPECT_EQ(reorder.count(), 6u);
  EXPECT_EQ(reorder.payloadBytes(), 5u + 6 + 7 + 9 + 12 + 20);
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(reorder.ranges(128), (Ranges{{5, 8}, {9, 10}, {12, 13}, {20, 21}}));
  EXPECT_EQ(reorder.ranges(2), (Ranges{{5, 8}, {9, 10}}));  // the highest are left out, never a middle one
  ReorderBuffer::Entry e;
  EXPECT_FALSE(reorder.popIf(4, &e));
  ASSERT_TRUE(reorder.popIf(5, &e));
  EXPECT_EQ(e.payload.size(), 5u);
  EXPECT_FALSE(reorder.popIf(9, &e));  // only the lowest leaves
  EXPECT_EQ(reorder.payloadBytes(), 6u + 7 + 9 + 12 + 20);
}

}  // namespace
}  // namespace p2ptest
