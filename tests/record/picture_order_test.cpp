// Picture order counts read from hand-made parameter sets and slice headers (one small stream per
// order count type), the reorder bound, the presentation schedule on a virtual stream, and parsers
// that stay inside whatever bytes they are given.
#include "record/picture_order.h"

#include <gtest/gtest.h>

#include <random>

#include "h264_bits.h"
#include "record/presentation_schedule.h"

namespace voxa::record {
namespace {

using testing::PictureFields;
using testing::PpsFields;
using testing::SpsFields;

struct Expected {
  bool startsSequence;
  int64_t poc;
};

std::optional<PictureOrder> orderOf(PictureOrderCounter& counter, const std::vector<uint8_t>& unit) {
  const std::vector<NalUnit> units = {NalUnit{unit.data(), unit.size()}};
  return counter.accessUnit(units);
}

PictureFields idr() { return {.idr = true, .sliceType = 2}; }
PictureFields ref(uint32_t frameNum, uint32_t sliceType = 0) {
  return {.nalRefIdc = 2, .sliceType = sliceType, .frameNum = frameNum};
}
PictureFields nonRef(uint32_t frameNum) { return {.nalRefIdc = 0, .sliceType = 1, .frameNum = frameNum}; }
PictureFields lsb(PictureFields p, uint32_t value) {
  p.pocLsb = value;
  return p;
}

TEST(PictureOrderCount, EveryCountTypeFromItsFields) {
  struct Case {
    const char* name;
    SpsFields sps;
    PpsFields pps;
    std::vector<std::pair<PictureFields, Expected>> pictures;  // decode order
  };
  PictureFields bottomFirst = lsb(ref(3), 8);
  bottomFirst.deltaPocBottom = -1;
  PictureFields mmco5 = lsb(ref(4), 12);
  mmco5.memoryManagement5 = true;
  PictureFields weightedB = lsb(ref(5, 1), 6);  // a reference B picture with weights and list changes
  weightedB.weightsAndListChanges = true;
  weightedB.memoryManagement5 = true;
  PictureFields deltaOne = ref(3);
  deltaOne.deltaPoc0 = 1;
  PictureFields mmco5Type2 = ref(3);
  mmco5Type2.memoryManagement5 = true;
  const Case cases[] = {
      {"type 0: lsb wraps forwards and back (16 values)",
       {.pocType = 0},
       {},
       {{lsb(idr(), 0), {true, 0}},
        {lsb(ref(1), 6), {false, 6}},
        {lsb(nonRef(2), 2), {false, 2}},
        {lsb(nonRef(2), 4), {false, 4}},
        {lsb(ref(2), 12), {false, 12}},
        {lsb(nonRef(3), 8), {false, 8}},
        {lsb(ref(3), 2), {false, 18}},      // 12 -> 2: the most significant part steps up
        {lsb(nonRef(4), 14), {false, 14}},  // just before the step, seen from 18
        {lsb(nonRef(4), 0), {false, 16}},
        {lsb(idr(), 4), {true, 4}}}},
      {"type 0: bottom field first, MMCO 5, weighted reference B",
       {.pocType = 0},
       {.bottomFieldPicOrderPresent = true, .weightedBipredIdc = 1},
       {{lsb(idr(), 0), {true, 0}},
        {bottomFirst, {false, 7}},
        {mmco5, {true, 0}},               // counts as 0 and begins a new sequence
        {lsb(nonRef(1), 4), {false, 4}},  // counted from the reset picture
        {weightedB, {true, 0}},
        {lsb(ref(1), 2), {false, 2}}}},
      {"type 1: a two-frame cycle, non-reference offset, frame_num wrap",
       {.pocType = 1, .offsetForNonRefPic = -2, .offsetForRefFrame = {3, 5}},
       {},
       {{idr(), {true, 0}},
        {ref(1), {false, 3}},
        {nonRef(2), {false, 1}},  // expected count of frame 1, less 2
        {ref(2), {false, 8}},
        {deltaOne, {false, 12}},  // 11, plus its own delta
        {ref(4), {false, 16}},
        {ref(15), {false, 59}},  // frame 15: 7 cycles of 8, then 3
        {ref(0), {false, 64}},   // frame_num wrapped: frame 16
        {nonRef(1), {false, 62}}}},
      {"type 2: twice the frame number, wrap, MMCO 5",
       {.pocType = 2},
       {},
       {{idr(), {true, 0}},
        {ref(1), {false, 2}},
        {nonRef(2), {false, 3}},
        {ref(2), {false, 4}},
        {ref(15), {false, 30}},
        {ref(0), {false, 32}},
        {nonRef(1), {false, 33}},
        {mmco5Type2, {true, 0}},
        {ref(1), {false, 2}},
        {idr(), {true, 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PictureOrderCounter counter;
    const auto sps = testing::makeSps(c.sps);
    const auto pps = testing::makePps(c.pps);
    counter.learn(NalUnit{sps.data(), sps.size()});
    counter.learn(NalUnit{pps.data(), pps.size()});
    for (size_t i = 0; i < c.pictures.size(); ++i) {
      const auto& [picture, expected] = c.pictures[i];
      const std::vector<uint8_t> slice = testing::makeSlice(c.sps, c.pps, picture);
      const std::optional<PictureOrder> order = orderOf(counter, slice);
      ASSERT_TRUE(order.has_value()) << i;
      EXPECT_EQ(order->startsSequence, expected.startsSequence) << i;
      EXPECT_EQ(order->poc, expected.poc) << i;
    }
  }
}

TEST(PictureOrderCount, SlicesWithoutTheirParameterSetsHaveNoOrder) {
  const SpsFields spsFields{.pocType = 0};
  const PpsFields ppsFields{};
  const auto sps = testing::makeSps(spsFields);
  const auto pps = testing::makePps(ppsFields);
  const auto slice = testing::makeSlice(spsFields, ppsFields, lsb(idr(), 0));
  PictureOrderCounter counter;
  EXPECT_FALSE(orderOf(counter, slice).has_value());  // no PPS yet
  counter.learn(NalUnit{pps.data(), pps.size()});
  EXPECT_FALSE(orderOf(counter, slice).has_value());  // its SPS still missing
  // Parameter sets in the same access unit, ahead of the slice, are learnt on the way.
  const std::vector<NalUnit> unit = {NalUnit{sps.data(), sps.size()}, NalUnit{pps.data(), pps.size()},
                                     NalUnit{slice.data(), slice.size()}};
  EXPECT_TRUE(counter.accessUnit(unit).has_value());
}

TEST(ReorderBound, DeclaredImpliedOrRuledOut) {
  struct Case {
    const char* name;
    SpsFields sps;
    uint32_t bound;
  };
  const Case cases[] = {
      {"declared in the VUI", {.pocType = 0, .maxNumReorderFrames = 2}, 2},
      {"declared none", {.pocType = 0, .maxNumReorderFrames = 0}, 0},
      {"declared beyond any buffer", {.pocType = 0, .maxNumReorderFrames = 40}, 16},
      {"type 2 cannot reorder", {.pocType = 2}, 0},
      {"undeclared: the level's buffer (3.0, 320x240: 8100 / 300 macroblocks)", {.pocType = 0}, 16},
      {"undeclared: level 3.1 at 1280x720",
       {.pocType = 1, .levelIdc = 31, .widthInMbs = 80, .heightInMbs = 45},
       5},
      {"undeclared: level 4.0 at 1920x1088",
       {.pocType = 0, .levelIdc = 40, .widthInMbs = 120, .heightInMbs = 68},
       4},
  };
  for (const Case& c : cases) {
    const auto unit = testing::makeSps(c.sps);
    const auto sps = parseSpsOrder(unit.data(), unit.size());
    ASSERT_TRUE(sps.has_value()) << c.name;
    EXPECT_EQ(reorderBound(*sps), c.bound) << c.name;
  }
}

// A virtual stream through the schedule: samples in decode order with their order counts.
struct Sent {
  int64_t poc;
  uint32_t duration;
  bool startsSequence = false;
};

struct Taken {
  int64_t decodeTime;
  int64_t presentationTime;
};

std::vector<Taken> schedule(uint32_t bound, uint32_t initialDelay, const std::vector<Sent>& sent,
                            std::vector<size_t>* heldAfterEach = nullptr) {
  PresentationSchedule s(bound, initialDelay);
  std::vector<Taken> taken;
  int64_t decodeTime = 0;
  const auto drain = [&] {
    while (auto sample = s.takeReady()) {
      taken.push_back({decodeTime, decodeTime + sample->compositionOffsetTicks});
      decodeTime += sample->durationTicks;
    }
  };
  for (const Sent& x : sent) {
    s.add(std::vector<uint8_t>{1}, x.duration, x.startsSequence, PictureOrder{x.startsSequence, x.poc});
    drain();
    if (heldAfterEach != nullptr) heldAfterEach->push_back(s.held());
  }
  s.finish();
  drain();
  return taken;
}

std::vector<int64_t> presentationTimes(const std::vector<Taken>& taken) {
  std::vector<int64_t> out;
  for (const Taken& t : taken) out.push_back(t.presentationTime);
  return out;
}

TEST(PresentationSchedule, PicturesShownInOrderForTheCamerasGaps) {
  struct Case {
    const char* name;
    uint32_t bound, initialDelay;
    std::vector<Sent> sent;
    std::vector<int64_t> shown;  // presentation times, in decode order
    std::vector<size_t> held;    // samples waiting after each one is added
  };
  const std::vector<Case> cases = {
      {"no reordering: at once, at the decode time",
       0,
       0,
       {{0, 100, true}, {2, 50}, {4, 70}, {6, 70}},
       {0, 100, 150, 220},
       {0, 0, 0, 0}},
      {"B pyramid, declared delay 2: a picture takes the time two samples after its turn",
       2,
       2,
       {{0, 10, true}, {8, 20}, {4, 30}, {2, 40}, {6, 50}, {10, 60}},
       // decode times T0..T5 = 0 10 30 60 100 150; display I0 b2 B4 b6 P8 P10 at T2..T7 (T6 = 210 and
       // T7 = 270 continue with the last duration); P8 waits until the end tells it is next
       {30, 210, 100, 60, 150, 270},
       {1, 2, 2, 3, 4, 5}},
      {"no bound declared: the delay grows to what the first deep picture needs",
       4,
       0,
       {{0, 10, true}, {4, 10}, {2, 10}, {8, 10}, {6, 10}},
       // the first picture keeps its decode time and lasts until the 2 can be shown
       {0, 30, 20, 50, 40},
       {1, 2, 3, 4, 4}},
      {"an IDR ends the waiting of the sequence before it",
       2,
       1,
       {{0, 10, true}, {4, 10}, {2, 10}, {0, 10, true}, {4, 10}, {2, 10}},
       {10, 30, 20, 40, 60, 50},
       {1, 2, 2, 1, 2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> held;
    const auto taken = schedule(c.bound, c.initialDelay, c.sent, &held);
    ASSERT_EQ(taken.size(), c.sent.size());
    EXPECT_EQ(presentationTimes(taken), c.shown);
    EXPECT_EQ(held, c.held);
    for (const Taken& t : taken) EXPECT_GE(t.presentationTime, t.decodeTime);
  }
}

TEST(PresentationSchedule, UnreadableOrderFollowsEverythingBefore) {
  PresentationSchedule s(2, 1);
  s.add({1}, 10, true, PictureOrder{true, 0});
  s.add({2}, 10, false, PictureOrder{false, 6});
  s.add({3}, 10, false, std::nullopt);  // taken as 7
  s.add({4}, 10, false, PictureOrder{false, 2});
  s.finish();
  std::vector<uint32_t> offsets;
  while (auto sample = s.takeReady()) offsets.push_back(sample->compositionOffsetTicks);
  // decode times 0 10 20 30; the 2 needs a delay of 2: display 0, 2, 6, 7 at 10, 30, 40, 50
  EXPECT_EQ(offsets, (std::vector<uint32_t>{10, 30, 30, 0}));
}

// Whatever the bytes, the parsers read only inside them and answer (the robustness fuzzer runs the
// same entry points at length; this keeps a quick sweep in the suite).
TEST(PictureOrderCount, ParsersStayInsideAnyInput) {
  const SpsFields spsFields{.pocType = 0, .maxNumReorderFrames = 2};
  const PpsFields ppsFields{.bottomFieldPicOrderPresent = true, .weightedBipredIdc = 1};
  PictureFields b = lsb(ref(5, 1), 6);
  b.weightsAndListChanges = true;
  b.memoryManagement5 = true;
  const std::vector<std::vector<uint8_t>> seeds = {testing::makeSps(spsFields), testing::makePps(ppsFields),
                                                   testing::makeSlice(spsFields, ppsFields, b)};
  std::mt19937 random(22);
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> bytes = seeds[round % seeds.size()];
    bytes.resize(random() % (bytes.size() + 1));  // cut anywhere
    for (int flips = int(random() % 4); flips > 0 && !bytes.empty(); --flips)
      bytes[random() % bytes.size()] ^= uint8_t(1u << (random() % 8));
    // Every copy is exactly as long as its contents, so a read past the end is an ASan finding.
    const std::vector<uint8_t> exact(bytes.begin(), bytes.end());
    PictureOrderCounter counter;
    counter.learn(NalUnit{seeds[0].data(), seeds[0].size()});
    counter.learn(NalUnit{seeds[1].data(), seeds[1].size()});
    if (!exact.empty()) {
      const std::vector<NalUnit> units = {NalUnit{exact.data(), exact.size()}};
      (void)counter.accessUnit(units);
    }
    (void)parseSpsOrder(exact.data(), exact.size());
    (void)parsePpsOrder(exact.data(), exact.size());
    (void)slicePpsId(exact.data(), exact.size());
  }
  // A cut SPS never passes for a whole one.
  const auto& sps = seeds[0];
  for (size_t n = 0; n < 5; ++n) EXPECT_FALSE(parseSpsOrder(sps.data(), n).has_value()) << n;
}

}  // namespace
}  // namespace voxa::record
