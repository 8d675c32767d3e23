// The recording thread on its own: key-frame gate, codec filter, statusN, counting and pacing,
// with a clock whose time the test sets and a recorder that notes what reaches it.
#include "record/record_loop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "protocol/packet.h"

namespace voxa::record {
namespace {

using protocol::PacketHeader;

// A clock standing still at `now` unless a test moves it; notes every sleep.
class ManualClock : public voxa::Clock {
 public:
  uint32_t tickMs() override { return now; }
  void sleepMs(int ms) override { sleeps.push_back(ms); }
  uint32_t now = 10000;
  std::vector<int> sleeps;
};

// Notes the frames handed to it.
class NotingRecorder : public NoRecorder {
 public:
  void writeVideoFrame(int slot, const uint8_t*, int32_t size) override { written.push_back({slot, size}); }
  std::vector<std::pair<int, int32_t>> written;
};

// A clear media packet: header then four payload bytes.
std::vector<uint8_t> videoPacket(uint16_t codec, uint8_t frameKind, uint8_t statusN, uint32_t timestamp) {
  std::vector<uint8_t> packet(protocol::kHeaderSize + 4, 0);
  PacketHeader header;
  header.setCodecId(codec);
  header.setFrameKind(frameKind);
  header.setStatusN(statusN);
  header.setMediaPayloadLength(4);
  header.setTimestampMs(timestamp);
  std::memcpy(packet.data(), header.data(), protocol::kHeaderSize);
  return packet;
}

TEST(RecordingThread, FramesAreCountedFromTheFirstKeyFrameAndOnlyForH264) {
  RecordingState state;
  ManualClock clock;
  NotingRecorder recorder;
  struct Step {
    uint16_t codec;
    uint8_t kind;
    uint8_t statusN;
    uint32_t expectedCount;
  };
  const Step steps[] = {
      {3, 1, 5, 0},  // before the first key frame
      {3, 0, 6, 1},  // key frame
      {3, 1, 7, 2},  // later frames of any kind
      {4, 0, 9, 2},  // other codec: statusN only
  };
  uint32_t ts = 1000;
  for (const Step& s : steps) {
    auto packet = videoPacket(s.codec, s.kind, s.statusN, ts += 1);
    recordVideoFrame(state, recorder, clock, 2, packet.data(), static_cast<int32_t>(packet.size()));
    EXPECT_EQ(state.lastStatusN.load(), s.statusN);
    EXPECT_EQ(state.videoFrameCount.load(), s.expectedCount);
    EXPECT_EQ(recorder.written.size(), s.expectedCount) << "the recorder sees exactly the counted frames";
  }
  for (const auto& [slot, size] : recorder.written) {
    EXPECT_EQ(slot, 2);
    EXPECT_EQ(size, protocol::kHeaderSize + 4);
  }
}

TEST(RecordingThread, PacingWaitsOnlyBetween11And499Ms) {
  RecordingState state;
  EXPECT_EQ(paceDelayMs(state, 10000, 500), 0);  // sets the base pair
  EXPECT_EQ(paceDelayMs(state, 10000, 540), 40);
  EXPECT_EQ(paceDelayMs(state, 10030, 540), 0);   // 10 ms: below 11, no wait
  EXPECT_EQ(paceDelayMs(state, 10030, 1040), 0);  // 500 ms ahead: no wait, no rebase
  EXPECT_EQ(paceDelayMs(state, 10031, 540), 0);
  EXPECT_EQ(paceDelayMs(state, 10040, 560), 20);
  EXPECT_EQ(paceDelayMs(state, 10050, 100), 0);  // timestamp went back: rebase
  EXPECT_EQ(state.paceBaseTimestamp, 100u);
  EXPECT_EQ(paceDelayMs(state, 10050, 200), 100);
}

TEST(RecordingThread, LoopSleepsTheFrameAheadOfItsTimestampAndEndsWithTheRunningFlag) {
  RecordingState state;
  NotingRecorder recorder;
  media::FrameQueue queue;
  std::atomic<bool> running{true};
  for (uint32_t ts : {500u, 540u}) {
    auto packet = videoPacket(protocol::CODEC_H264, 0, 1, ts);
    queue.push(media::makeFrame(packet.data(), static_cast<int32_t>(packet.size())));
  }
  // The clock stands still, so the second frame is 40 ms early; once the queue is empty the loop
  // polls, and the test ends it from the clock's sleep.
  class StoppingClock : public ManualClock {
   public:
    explicit StoppingClock(std::atomic<bool>& flag) : flag_(flag) {}
    void sleepMs(int ms) override {
      ManualClock::sleepMs(ms);
      if (ms == 8) flag_.store(false);
    }

   private:
    std::atomic<bool>& flag_;
  } stopping(running);
  runRecordingLoop(running, queue, state, recorder, stopping, 3);
  EXPECT_EQ(stopping.sleeps, (std::vector<int>{40, 8}));
  EXPECT_EQ(state.videoFrameCount.load(), 2u);
  EXPECT_EQ(recorder.written.size(), 2u);
  EXPECT_EQ(queue.frameCount(), 0);
}

}  // namespace
}  // namespace voxa::record
