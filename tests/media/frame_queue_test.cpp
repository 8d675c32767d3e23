/*
 * Checks that frames are owned copies and that the queue keeps them in order with exact frame and
 * byte counts. The helpers stamp a number into each frame so that a popped one can be recognised,
 * and link frames into chains that are pushed as a unit. The last test runs one pushing thread
 * against one popping thread.
 */
#include "media/frame_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace voxa::media {
namespace {

// A frame whose bytes are `size` copies of `fill`, with its sequence number in the first 4 bytes.
std::unique_ptr<MediaFrame> numberedFrame(uint32_t number, int32_t size) {
  std::vector<uint8_t> bytes(static_cast<size_t>(size), static_cast<uint8_t>(number));
  // Frames under 4 bytes have no room for the number, so they must not be passed to numberOf().
  if (size >= 4) std::memcpy(bytes.data(), &number, 4);
  return makeFrame(bytes.data(), size);
}

uint32_t numberOf(const MediaFrame& frame) {
  uint32_t number = 0;
  std::memcpy(&number, frame.data.get(), 4);
  return number;
}

// Links frames into one chain, first to last.
std::unique_ptr<MediaFrame> chainOf(std::vector<std::unique_ptr<MediaFrame>> frames) {
  // Works from the back, so each frame already owns its followers when it is released into the one
  // before: with three frames, the third goes to the second, then the second to the first. The
  // list must not be empty, or size() - 1 would wrap around.
  for (size_t i = frames.size() - 1; i > 0; --i) frames[i - 1]->next = frames[i].release();
  return std::move(frames.front());
}

TEST(MakeFrame, CopiesTheBytes) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  auto frame = makeFrame(bytes, 5);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size, 5);
  EXPECT_EQ(frame->next, nullptr);
  EXPECT_NE(frame->data.get(), bytes);
  EXPECT_EQ(std::memcmp(frame->data.get(), bytes, 5), 0);
}

TEST(MakeFrame, RefusesEmptyInput) {
  const uint8_t bytes[] = {1};
  struct Case {
    const uint8_t* bytes;
    int32_t count;
  };
  // A missing pointer and a count of zero or less each suffice for a null result.
  for (const Case& c : {Case{nullptr, 1}, Case{bytes, 0}, Case{bytes, -1}, Case{nullptr, 0}}) {
    EXPECT_EQ(makeFrame(c.bytes, c.count), nullptr) << "count " << c.count;
  }
}

TEST(FrameQueue, PopsInPushOrderAndKeepsCounts) {
  FrameQueue queue;
  // push() returns the number of frames queued after it.
  EXPECT_EQ(queue.push(numberedFrame(1, 10)), 1);
  EXPECT_EQ(queue.push(numberedFrame(2, 20)), 2);
  EXPECT_EQ(queue.push(numberedFrame(3, 30)), 3);
  EXPECT_EQ(queue.byteCount(), 60);

  auto first = queue.pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(numberOf(*first), 1u);
  EXPECT_EQ(first->next, nullptr);
  EXPECT_EQ(queue.frameCount(), 2);
  EXPECT_EQ(queue.byteCount(), 50);

  EXPECT_EQ(numberOf(*queue.pop()), 2u);
  EXPECT_EQ(numberOf(*queue.pop()), 3u);
  EXPECT_EQ(queue.frameCount(), 0);
  EXPECT_EQ(queue.byteCount(), 0);
}

TEST(FrameQueue, EmptyQueueAndNullPushChangeNothing) {
  FrameQueue queue;
  EXPECT_EQ(queue.pop(), nullptr);
  EXPECT_EQ(queue.push(nullptr), 0);
  EXPECT_EQ(queue.frameCount(), 0);
  EXPECT_EQ(queue.byteCount(), 0);
  // The queue still works after having been emptied: the tail went back to the head.
  queue.push(numberedFrame(7, 8));
  ASSERT_TRUE(queue.pop());
  EXPECT_EQ(queue.pop(), nullptr);
  EXPECT_EQ(queue.push(numberedFrame(8, 8)), 1);
  EXPECT_EQ(numberOf(*queue.pop()), 8u);
}

TEST(FrameQueue, ChainPushAddsAllItsFramesBehindTheQueued) {
  FrameQueue queue;
  queue.push(numberedFrame(1, 4));
  std::vector<std::unique_ptr<MediaFrame>> frames;
  frames.push_back(numberedFrame(2, 100));
  frames.push_back(numberedFrame(3, 200));
  frames.push_back(numberedFrame(4, 300));
  // The result counts every frame of the chain, 1 + 3 = 4, and the bytes add up to 4 + 100 + 200 +
  // 300 = 604.
  EXPECT_EQ(queue.push(chainOf(std::move(frames))), 4);
  EXPECT_EQ(queue.byteCount(), 604);
  // A single frame pushed after the chain links behind the chain's last frame.
  EXPECT_EQ(queue.push(numberedFrame(5, 6)), 5);

  for (uint32_t expected = 1; expected <= 5; ++expected) {
    auto frame = queue.pop();
    ASSERT_TRUE(frame);
    EXPECT_EQ(numberOf(*frame), expected);
    EXPECT_EQ(frame->next, nullptr);
  }
  EXPECT_EQ(queue.byteCount(), 0);
}

TEST(FrameQueue, ClearEmptiesAndTheQueueStaysUsable) {
  FrameQueue queue;
  for (uint32_t i = 0; i < 5; ++i) queue.push(numberedFrame(i, 16));
  queue.clear();
  EXPECT_EQ(queue.frameCount(), 0);
  EXPECT_EQ(queue.byteCount(), 0);
  EXPECT_EQ(queue.pop(), nullptr);
  EXPECT_EQ(queue.push(numberedFrame(9, 16)), 1);
  EXPECT_EQ(numberOf(*queue.pop()), 9u);
}

TEST(FrameQueue, LongChainsAreReleasedWithoutRecursion) {
  // Releasing walks the list iteratively; leak detection (ASan) checks that every frame goes.
  constexpr int32_t kLength = 200000;
  // Destroying these frames by recursion through `next` would nest 200000 calls deep and could
  // exhaust the stack.
  auto longChain = [] {
    std::vector<std::unique_ptr<MediaFrame>> frames;
    for (int32_t i = 0; i < kLength; ++i) frames.push_back(numberedFrame(static_cast<uint32_t>(i), 4));
    return chainOf(std::move(frames));
  };
  auto dropped = longChain();
  EXPECT_EQ(dropped->next->size, 4);
  dropped.reset();  // a chain that was never pushed belongs to its first frame

  auto queue = std::make_unique<FrameQueue>();
  EXPECT_EQ(queue->push(longChain()), kLength);
  EXPECT_EQ(queue->byteCount(), kLength * 4);
  queue.reset();  // destroyed while full
}

TEST(FrameQueue, OneProducerOneConsumerSeeEveryFrameInOrder) {
  constexpr uint32_t kFrames = 20000;
  FrameQueue queue;
  std::thread producer([&] {
    for (uint32_t i = 0; i < kFrames;) {
      // Chains cover the numbers up to 19997. At 19998 a chain of three would pass the end, so the
      // last two frames go singly.
      if (i % 3 == 0 && i + 2 < kFrames) {  // mix chains of three with single frames
        std::vector<std::unique_ptr<MediaFrame>> frames;
        // The inner loop advances `i` itself, so the outer one has no increment.
        for (int k = 0; k < 3; ++k, ++i) frames.push_back(numberedFrame(i, 4 + static_cast<int32_t>(i % 50)));
        queue.push(chainOf(std::move(frames)));
      } else {
        queue.push(numberedFrame(i, 4 + static_cast<int32_t>(i % 50)));
        ++i;
      }
    }
  });
  uint32_t expected = 0;
  int64_t bytes = 0;
  while (expected < kFrames) {
    auto frame = queue.pop();
    // pop() doesn't wait: null only means that the producer is behind.
    if (!frame) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(numberOf(*frame), expected);
    ASSERT_EQ(frame->size, 4 + static_cast<int32_t>(expected % 50));
    // A frame popped from the middle of a chain must come out unlinked, or it would still own
    // frames that are in the queue.
    ASSERT_EQ(frame->next, nullptr);
    bytes += frame->size;
    ++expected;
  }
  producer.join();
  // Read after the join, when neither thread can change the counts.
  EXPECT_EQ(queue.frameCount(), 0);
  EXPECT_EQ(queue.byteCount(), 0);
  EXPECT_GT(bytes, 0);
}

}  // namespace
}  // namespace voxa::media
