// The stream engine's parts on their own, fed with a virtual clock: round-trip estimate, loss
// decisions, rate and pacing, acknowledgement timing and the stream buffers.
#include <gtest/gtest.h>

#include <deque>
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
  // The expected values follow max(srtt + 4 * rttvar, 2 * srtt) + 5 ms, with a floor of 10 ms,
  // doubled per backoff step and capped at 2 s. Unmeasured: 100'000 + 200'000 + 5'000 = 305'000.
  int64_t rtoUs;
};

class RttEstimatorTest : public ::testing::TestWithParam<RttCase> {};

TEST_P(RttEstimatorTest, SmoothsTracksTheMinimumAndDerivesTheTimeOut) {
  const RttCase& c = GetParam();
  RttEstimator rtt;
  if (c.seedUs) rtt.seed(c.seedUs);
  // Samples go in by time order, because the minimum depends on how old the earlier samples are.
  for (const auto& [t, sample] : c.samples) rtt.addSample(sample, t);
  EXPECT_EQ(rtt.smoothedUs(), c.srttUs);
  EXPECT_EQ(rtt.variationUs(), c.rttvarUs);
  EXPECT_EQ(rtt.minUs(), c.minUs);
  EXPECT_EQ(rtt.rtoUs(c.backoff), c.rtoUs);
}

// A first sample sets the variation to half of itself; later ones weigh 1/8 in the average and 1/4
// in the variation. For 80'000 then 160'000, the average is 70'000 + 20'000 = 90'000 and the
// variation 30'000 + 20'000 = 50'000. On the steady path the variation decays from 10'000 to
// 1'779, so twice the round trip wins: 40'000 + 5'000. With backoff, 65'000 * 4 = 260'000, while
// 65'000 * 64 would pass the cap. The seed still counts for the minimum after the first sample has
// replaced the average.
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
  // Together with sentUs this tells whether the acknowledgement of a resend can belong to the
  // latest copy.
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
  // Acknowledgements only record evidence; the verdict on the candidate packet is asked for once,
  // after all of them.
  for (const Acked& a : c.acked) detector.onAcked(a.pn, a.sentUs, a.transmissions, a.ackedUs, kMinRtt);
  EXPECT_EQ(detector.isLost(c.pn, c.sentUs, c.transmissions, kSrtt), c.lost);
}

// By time: a packet sent at 20'000 has arrived, so one sent at 5'000 is 15 ms behind and lost,
// while 4 ms behind is tolerated. By count: number 4 arriving passes number 1 by three, number 3
// only by two. The count is ignored for a resend, which keeps its old number and would look
// overtaken at once. In the last two cases the resend is acknowledged after 10 ms and after 50 ms;
// only the second is at least the 40 ms minimum round trip.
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
  double bottleneckMbps;
  int64_t rttUs;
  double appShare;  // the application offers this share of the bottleneck (1: always has data)
  int64_t runUs;
};

// The controller alone against a fluid bottleneck: each datagram leaves the link after those ahead
// of it and is acknowledged a round trip later.
struct RateRun {
  double estimate = 0, pacing = 0, sentRate = 0;
  int64_t maxQueueUs = 0;  // over the second half
};

// Simulates by jumping from event to event. Each round handles the acknowledgements that have
// arrived, refills the pacing budget, sends what budget, window and application allow, and then
// moves the clock to the next moment at which something can change.
RateRun runController(const RateCase& c) {
  constexpr size_t kDatagram = RateController::kDatagramBytes;
  // One Mbit/s is one bit per microsecond, so 10 Mbit/s gives 1.25 bytes per microsecond.
  const double linkBytesPerUs = c.bottleneckMbps / 8;
  RateController rate(0, c.rttUs);
  struct InFlight {
    int64_t ackUs, sentUs;
    // Taken at send time and handed back with the acknowledgement, so the controller can measure
    // delivery over the interval between.
    DeliverySnapshot snapshot;
  };
  std::deque<InFlight> flight;
  // linkFreeUs is when the link finishes the last datagram accepted so far; its distance from t is
  // the queue.
  int64_t linkFreeUs = 0, t = 0, appCreditUs = 0;
  uint64_t inFlight = 0, sentLate = 0;
  RateRun out;
  while (t < c.runUs) {
    // The front is the earliest acknowledgement, since departures never go backwards and the round
    // trip is constant.
    while (!flight.empty() && flight.front().ackUs <= t) {
      rate.onAcked(flight.front().snapshot, kDatagram, flight.front().sentUs, t);
      inFlight -= kDatagram;
      flight.pop_front();
      // The round-trip sample is the bare path plus the present backlog, while the minimum stays
      // the bare path. inFlight has already been reduced by this datagram.
      rate.onAckProcessed(t, inFlight, c.rttUs + std::max<int64_t>(0, linkFreeUs - t), c.rttUs);
    }
    rate.refill(t);
    // The time between two datagrams of the application. A quarter of 4 Mbit/s is 0.125 bytes per
    // microsecond, so 8 microseconds per byte.
    const auto appAllowance = static_cast<int64_t>(kDatagram / (linkBytesPerUs * c.appShare));
    while (rate.maySend() && inFlight + kDatagram <= rate.congestionWindow() && appCreditUs <= t) {
      const bool appLimited = c.appShare < 1;
      // inFlight is tested before this datagram is added, so the flag is true only when the path
      // was empty.
      DeliverySnapshot snap = rate.onSend(t, inFlight == 0, appLimited);
      const int64_t departUs = std::max(t, linkFreeUs) + static_cast<int64_t>(kDatagram / linkBytesPerUs);
      // Read before linkFreeUs moves on, so it counts the wait behind earlier datagrams and not
      // this one's own transmission. The first half of the run is left out as start-up.
      if (t >= c.runUs / 2) out.maxQueueUs = std::max(out.maxQueueUs, linkFreeUs - t);
      linkFreeUs = departUs;
      flight.push_back({departUs + c.rttUs, t, snap});
      inFlight += kDatagram;
      rate.spend(kDatagram);
      // Starting from the later of the two times keeps an application that was held up from saving
      // credit and bursting later.
      if (c.appShare < 1) appCreditUs = std::max(appCreditUs, t) + appAllowance;
      if (t >= c.runUs / 2) sentLate += kDatagram;
    }
    int64_t next = rate.nextSendUs(t);
    if (!flight.empty()) next = std::min(next, flight.front().ackUs);
    if (c.appShare < 1) next = std::min(next, std::max(appCreditUs, t + 1));
    // Advances by at least one microsecond, so the loop ends even if the next event is not in the
    // future.
    t = std::max(t + 1, next);
  }
  out.estimate = rate.bottleneckRate();
  out.pacing = rate.pacingRate();
  // Bytes over the second half in microseconds, scaled to bytes per second to match the
  // controller's rates.
  out.sentRate = static_cast<double>(sentLate) * 1e6 / static_cast<double>(c.runUs - c.runUs / 2);
  return out;
}

class RateControllerTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateControllerTest, EstimateConvergesToTheBottleneckAndPacingKeepsItsQueueShort) {
  const RateCase& c = GetParam();
  const RateRun r = runController(c);
  const double link = c.bottleneckMbps * 1e6 / 8;
  const double offered = link * std::min(1.0, c.appShare);
  if (c.appShare >= 1) {
    EXPECT_NEAR(r.estimate, link, 0.1 * link);
    EXPECT_NEAR(r.sentRate, link, 0.1 * link);
    // Once converged, the queue stays around one round trip (a few datagrams on the slowest
    // links), never the whole window's worth that a loss-based sender would pile up.
    const double datagramUs = RateController::kDatagramBytes * 8 / c.bottleneckMbps;
    // The second term is for slow links. At 64 kbit/s a byte takes 125 microseconds, so 1.5 round
    // trips of 40 ms hold only 480 bytes, and a limit in whole datagrams is needed.
    EXPECT_LE(static_cast<double>(r.maxQueueUs),
              std::max<double>(1.5 * static_cast<double>(c.rttUs), 6 * datagramUs));
  } else {
    // A live stream below the link: the estimate neither collapses nor exceeds the link.
    EXPECT_GE(r.estimate, 0.9 * offered);
    EXPECT_LE(r.estimate, 1.1 * link);
    // Pacing is checked as well as the estimate: if it fell below the offered 125'000 bytes per
    // second, a live stream would lag further and further behind.
    EXPECT_GE(r.pacing, 0.9 * offered);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RateControllerTest,
                         ::testing::Values(RateCase{"kbit64", 0.064, 40'000, 1, 120'000'000},
                                           RateCase{"mbit1", 1, 40'000, 1, 20'000'000},
                                           RateCase{"mbit10", 10, 40'000, 1, 10'000'000},
                                           RateCase{"mbit100", 100, 40'000, 1, 5'000'000},
                                           RateCase{"mbit100_longPath", 100, 200'000, 1, 10'000'000},
                                           RateCase{"live_quarter_of_4mbit", 4, 40'000, 0.25, 30'000'000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RateControllerPacingTest, DatagramsLeaveSpacedWithBurstsOfAboutAMillisecond) {
  RateController rate(0, 40'000);
  // Teach it a 40 Mbit/s path.
  DeliverySnapshot snap = rate.onSend(0, true, false);
  // 1250 bytes every 250 microseconds are 5 bytes per microsecond, or 40 Mbit/s. Each
  // acknowledgement is dated 40 ms after the next send.
  for (int64_t t = 250; t <= 2'000'000; t += 250) {
    rate.onAcked(snap, 1250, t - 250, t + 40'000);
    rate.onAckProcessed(t + 40'000, 100'000, 40'000, 40'000);
    snap = rate.onSend(t, false, false);
  }
  const double pacing = rate.pacingRate();
  // Makes sure the path was learnt; otherwise the checks below, which scale with the pacing rate,
  // would say little.
  ASSERT_GT(pacing, 3e6);
  // Almost a second after the last acknowledgement. The idle time must not build up into a large
  // burst.
  int64_t t = 3'000'000;
  rate.refill(t);
  size_t burst = 0;
  while (rate.maySend()) {
    rate.spend(1250);
    burst += 1250;
  }
  // At 5'000'000 bytes per second a millisecond is 5'000 bytes. One more datagram is allowed
  // because the last one may overdraw the budget.
  EXPECT_LE(static_cast<double>(burst), std::max(2.0 * 1250, pacing * 0.001) + 1250);
  size_t sent = 0;
  while (t < 4'000'000) {
    const int64_t next = rate.nextSendUs(t);
    // The budget has just been used up, so the next send must lie in the future. A result not
    // after t would keep this loop from ending.
    ASSERT_GT(next, t);
    t = next;
    rate.refill(t);
    while (rate.maySend()) {
      rate.spend(1250);
      sent += 1250;
    }
  }
  // The loop covers one second, so the bytes sent should equal the rate itself, within 1% and two
  // datagrams for the edges.
  EXPECT_NEAR(static_cast<double>(sent), pacing, pacing * 0.01 + 2500);
}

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
        // The arrival time doubles as the sender's timestamp, since these cases do not look at the
        // echo.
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
      // The timer must agree with due(): if it named a later time, a caller sleeping until then
      // would acknowledge late.
      EXPECT_LE(tracker.nextDueUs(s.atUs), s.atUs);
    }
  }
}

// The packets arrive 10 microseconds apart, the last at 70, far inside the 2 ms delay. Only the
// count can make the eighth due.
std::vector<AckStep> eightPackets() {
  std::vector<AckStep> steps;
  for (int i = 0; i < 8; ++i) steps.push_back({i * 10, Event::kData, i == 7});
  return steps;
}

// The delay runs from the first packet after an acknowledgement: data at 5'000 would be due at
// 7'000, so at 6'999 only the urge makes it due. The first duplicate is answered at once; the next
// answer has to wait a full smoothed round trip of 30'000.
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
  // Held since the latest packet: 2'100 - 1'500 = 600. Counting from the first one would give
  // 1'100.
  EXPECT_EQ(tracker.holdUs(2'100), 600u);
  tracker.onAckSent();
  EXPECT_FALSE(tracker.hasEcho());
  // With nothing pending there is no deadline, which INT64_MAX expresses.
  EXPECT_EQ(tracker.nextDueUs(5'000), INT64_MAX);
}

// ---- stream buffers

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(SendStreamTest, PacketisesAcrossWritesAndCountsWhatIsUnacknowledged) {
  SendStream tx;
  tx.write(reinterpret_cast<const uint8_t*>("abcde"), 5);
  tx.write(reinterpret_cast<const uint8_t*>("fgh"), 3);
  // An empty write with a null pointer must be accepted and change nothing; the queue stays at 8
  // bytes.
  tx.write(nullptr, 0);
  EXPECT_EQ(tx.queued(), 8u);
  const struct {
    size_t max;
    std::string expected;
  } takes[] = {{3, "abc"}, {4, "defg"}, {9, "h"}, {9, ""}};
  // The second take joins the end of one write to the start of the next. Asking for more than is
  // left returns the rest, then an empty payload.
  for (const auto& t : takes) EXPECT_EQ(tx.take(t.max), bytesOf(t.expected));
  EXPECT_EQ(tx.queued(), 0u);
  EXPECT_EQ(tx.unacked(), 8u);
  // Counts bytes: "abc" and "defg" are acknowledged, which leaves "h".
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
    // A value no read returns, so a read that leaves freed unset is noticed, even the last one,
    // which delivers nothing.
    size_t freed = 99;
    out.resize(rx.read(reinterpret_cast<uint8_t*>(out.data()), r.size, &freed));
    EXPECT_EQ(out, r.expected);
    EXPECT_EQ(freed, r.freed);
  }
  EXPECT_EQ(rx.available(), 0u);
}

TEST(ReorderBufferTest, ReportsRangesLowestFirstAndReleasesInOrder) {
  ReorderBuffer reorder;
  // Each payload is as long as its packet number, so the byte total shows which packets are held.
  // The second 5 must be ignored: six entries, 59 bytes.
  for (uint64_t pn : {12u, 5u, 6u, 9u, 7u, 20u, 5u}) reorder.insert(pn, 1, bytesOf(std::string(pn, 'x')));
  EXPECT_EQ(reorder.count(), 6u);
  EXPECT_EQ(reorder.payloadBytes(), 5u + 6 + 7 + 9 + 12 + 20);
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  // Ranges are half-open: 5, 6 and 7 become {5, 8}.
  EXPECT_EQ(reorder.ranges(128), (Ranges{{5, 8}, {9, 10}, {12, 13}, {20, 21}}));
  EXPECT_EQ(reorder.ranges(2), (Ranges{{5, 8}, {9, 10}}));  // the highest are left out, never a middle one
  ReorderBuffer::Entry e;
  // Number 4 is absent and the lowest is 5, so nothing is taken out.
  EXPECT_FALSE(reorder.popIf(4, &e));
  ASSERT_TRUE(reorder.popIf(5, &e));
  EXPECT_EQ(e.payload.size(), 5u);
  EXPECT_FALSE(reorder.popIf(9, &e));  // only the lowest leaves
  EXPECT_EQ(reorder.payloadBytes(), 6u + 7 + 9 + 12 + 20);
}

}  // namespace
}  // namespace p2ptest
