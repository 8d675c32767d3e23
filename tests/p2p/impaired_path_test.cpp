// Sessions through the impairment proxy: every byte arrives, in order, on both channels, when the
// path loses, reorders and duplicates datagrams.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "p2p/testing/impairment_proxy.h"
#include "p2p_test_util.h"

namespace p2ptest {
namespace {

// Runs whole sessions between a device and a viewer while a proxy harms the UDP path between them.
// Each test starts a device, places a proxy in front of its listener port, has the server route
// the device through that proxy and then connects the pair. That order matters, because the route
// has to be in place before the session picks its path. The tests then check the mode and port the
// session reports, and that the data read at the far end matches what was written.
class ImpairedPathTest : public P2PFixture {};

TEST_F(ImpairedPathTest, StreamsStayIntactAndInOrderAtFivePercentLossWithReorderingAndDuplicates) {
  const int32_t listener = startDevice();
  p2p::testing::Impairment bad;
  bad.delayMs = 5;
  bad.loss = 0.05;
  bad.reorder = 0.05;
  bad.reorderMs = 8;
  bad.duplicate = 0.05;
  p2p::testing::ImpairmentProxy proxy(
      p2p::net::Address{p2p::net::kLoopback, p2p::testing::TestServer::listenerPort(listener)}, bad, bad, 7);
  ASSERT_TRUE(server_.routeDeviceThrough(listener, proxy.port()));

  const Pair p = connectPair(listener);
  ASSERT_GE(p.device, 0);
  P2P_SessionInfo info{};
  ASSERT_EQ(P2P_Check(p.viewer, &info), 0);
  EXPECT_EQ(info.bytes[P2P_INFO_OFFSET_MODE], P2P_MODE_DIRECT);
  ASSERT_EQ(recordPort(info), proxy.port());  // the path really runs through the proxy

  constexpr size_t kVideo = 3 << 20;
  constexpr size_t kControl = 200 * 1024;
  const auto video = pattern(kVideo, 11);
  const auto deviceControl = pattern(kControl, 12);
  const auto viewerControl = pattern(kControl, 13);
  // Both writers run beside the reads below, so traffic flows in both directions and on both
  // channels at once. Until the joins, this test uses only EXPECT checks: an ASSERT would return
  // early and destroy a joinable thread, which terminates the process.
  std::thread device([&] {
    constexpr size_t kPieces = 32;  // frames and commands interleaved
    for (size_t i = 0; i < kPieces; ++i) {
      // Multiplying before dividing makes each piece end where the next begins. Here every turn
      // sends 98304 video bytes and then 6400 control bytes.
      const size_t v0 = i * kVideo / kPieces, v1 = (i + 1) * kVideo / kPieces;
      const size_t c0 = i * kControl / kPieces, c1 = (i + 1) * kControl / kPieces;
      P2P_Write(p.device, 1, video.data() + v0, static_cast<int32_t>(v1 - v0));
      P2P_Write(p.device, 0, deviceControl.data() + c0, static_cast<int32_t>(c1 - c0));
    }
  });
  std::thread viewer([&] {
    // 204800 bytes go out as 204 writes of 1000 and a last one of 800.
    for (size_t off = 0; off < kControl; off += 1000) {
      P2P_Write(p.viewer, 0, viewerControl.data() + off,
                static_cast<int32_t>(std::min<size_t>(1000, kControl - off)));
    }
  });
  std::vector<char> gotControl;
  // Control is drained in parallel with the video, so neither channel waits for the other to be
  // read. The result may be looked at only after the join.
  std::thread controlReader([&] { gotControl = readBytes(p.viewer, 0, kControl, 30000); });
  EXPECT_TRUE(readBytes(p.viewer, 1, kVideo, 30000) == video);
  EXPECT_TRUE(readBytes(p.device, 0, kControl, 30000) == viewerControl);
  controlReader.join();
  EXPECT_TRUE(gotControl == deviceControl);
  device.join();
  viewer.join();

  const auto stats = proxy.stats();
  // These counters show that the proxy really did harm the traffic; without them the test could
  // pass on a clean path.
  EXPECT_GT(stats.dropped, 0u);
  EXPECT_GT(stats.duplicated, 0u);
  EXPECT_GT(stats.reordered, 0u);
}

TEST_F(ImpairedPathTest, BlockedDirectPathFallsBackToTheRelayWithinTheDirectAttemptTime) {
  const int32_t listener = startDevice();
  p2p::testing::Impairment blackHole;
  blackHole.loss = 1.0;
  p2p::testing::ImpairmentProxy proxy(
      p2p::net::Address{p2p::net::kLoopback, p2p::testing::TestServer::listenerPort(listener)}, blackHole,
      blackHole);
  ASSERT_TRUE(server_.routeDeviceThrough(listener, proxy.port()));
  // The clock starts before the connection, so the measured time includes the whole failed direct
  // attempt. The lower bound shows that the direct path was tried before the relay took over.
  const auto start = Clock::now();
  const Pair p = connectPair(listener);
  ASSERT_GE(p.device, 0);
  EXPECT_GE(msSince(start), P2P_DIRECT_ATTEMPT_MS - 100);
  EXPECT_LT(msSince(start), P2P_DIRECT_ATTEMPT_MS + 1000);
  P2P_SessionInfo info{};
  ASSERT_EQ(P2P_Check(p.viewer, &info), 0);
  EXPECT_EQ(info.bytes[P2P_INFO_OFFSET_MODE], P2P_MODE_RELAY);
  EXPECT_EQ(recordPort(info), server_.port());
  const auto data = pattern(100000, 21);
  ASSERT_GT(P2P_Write(p.device, 1, data.data(), static_cast<int32_t>(data.size())), 0);
  EXPECT_EQ(readBytes(p.viewer, 1, data.size()), data);
}

// Reads four bytes, lowest first: 40 9C 00 00 in hex gives 40000. The casts come before the shifts
// because a top byte of 128 or more would not fit a signed int once shifted by 24.
uint32_t infoU32Le(const P2P_SessionInfo& info, int offset) {
  const uint8_t* p = info.bytes + offset;
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// A live camera of 1.3 Mbit/s (25 frames a second, a key frame of five delta frames every two
// seconds) on a 1 Mbit/s path with a 32 KiB queue. It sheds whole frames while what the viewer cannot
// read yet would take more than 400 ms at the session's rate estimate, and resumes with a key frame
// once that is below 200 ms. Frames: u32 size, i64 write time, u32 number, u8 key, then bytes
// derived from the number.
TEST_F(ImpairedPathTest, ALiveStreamFasterThanThePathKeepsItsDelayBoundedByShedding) {
  const int32_t listener = startDevice();
  p2p::testing::Impairment narrow;
  narrow.delayMs = 20;
  narrow.rateMbps = 1;
  // At 125000 bytes a second a full queue alone adds about 262 ms of delay.
  narrow.queueBytes = 32 << 10;
  p2p::testing::ImpairmentProxy proxy(
      p2p::net::Address{p2p::net::kLoopback, p2p::testing::TestServer::listenerPort(listener)}, narrow,
      narrow, 3);
  ASSERT_TRUE(server_.routeDeviceThrough(listener, proxy.port()));
  const Pair p = connectPair(listener);
  ASSERT_GE(p.device, 0);

  // The header is 4 + 8 + 4 + 1 bytes, with fields at offsets 0, 4, 12 and 16.
  constexpr int kHeader = 17;
  constexpr int kFrames = 200;  // 8 s
  // Both factors are odd, so a byte from the neighbouring frame or one position off gives a
  // different value. Frame 2 at index 17 gives 262 + 119 = 381, which is 125 after the mask.
  const auto fill = [](uint32_t number, size_t i) {
    return static_cast<char>((number * 131 + i * 7) & 0xFF);
  };
  std::atomic<bool> cameraDone{false};
  int shed = 0;
  uint32_t lastRate = 0, minRtt = 0;
  std::thread camera([&] {
    std::vector<char> frame(40000);
    bool needKey = false;
    const auto start = Clock::now();
    for (int n = 0; n < kFrames; ++n) {
      // The wake-up time is counted from the start, not from the previous frame, so time spent
      // writing does not slow the camera down.
      std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * n));
      P2P_SessionInfo info{};
      uint32_t backlog = 0;
      if (P2P_Check(p.device, &info) != 0 || P2P_Check_Buffer(p.device, 1, &backlog) != 0) break;
      lastRate = infoU32Le(info, P2P_INFO_OFFSET_RATE);
      minRtt = infoU32Le(info, P2P_INFO_OFFSET_MIN_RTT);
      const double boundMs = needKey ? 200 : 400;
      // Compares backlog / rate with the bound without dividing. At 125000 bytes a second,
      // shedding starts above 50000 waiting bytes and goes on until 25000 or fewer remain. A rate
      // of 0 means no estimate, and the frame is sent.
      if (lastRate > 0 && static_cast<double>(backlog) * 1000 > boundMs * lastRate) {
        ++shed;
        needKey = true;
        continue;
      }
      // needKey also covers a scheduled key frame that was shed: if frame 50 is dropped, the next
      // frame sent is a key frame whatever its number.
      const bool key = n % 50 == 0 || needKey;
      needKey = false;
      const uint32_t size = key ? 30000 : 6000;
      const int64_t stamp =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
      const auto number = static_cast<uint32_t>(n);
      std::memcpy(frame.data(), &size, 4);
      std::memcpy(frame.data() + 4, &stamp, 8);
      std::memcpy(frame.data() + 12, &number, 4);
      frame[16] = key ? 1 : 0;
      for (size_t i = kHeader; i < size; ++i) frame[i] = fill(number, i);
      ASSERT_EQ(P2P_Write(p.device, 1, frame.data(), static_cast<int32_t>(size)), static_cast<int32_t>(size));
    }
    cameraDone = true;
  });

  std::vector<double> delaysMs;
  std::vector<char> frame(40000);
  int64_t lastNumber = -1;
  int damaged = 0, resumedWithoutKey = 0;
  while (true) {
    // Three seconds without a header also end the loop. This is the way out when the last frames
    // were shed and number 199 never arrives.
    if (readExact(p.viewer, 1, frame.data(), kHeader, 3000) != 0) break;
    uint32_t size, number;
    int64_t stamp;
    std::memcpy(&size, frame.data(), 4);
    std::memcpy(&stamp, frame.data() + 4, 8);
    std::memcpy(&number, frame.data() + 12, 4);
    // The size is checked before it is used as a read length, which keeps the body within the
    // 40000-byte buffer.
    ASSERT_TRUE(size == 30000 || size == 6000) << "frame " << number;
    ASSERT_EQ(readExact(p.viewer, 1, frame.data() + kHeader, static_cast<int32_t>(size) - kHeader, 3000), 0);
    const int64_t now =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
    delaysMs.push_back(static_cast<double>(now - stamp) / 1000);
    for (size_t i = kHeader; i < size; ++i) {
      if (frame[i] != fill(number, i)) {
        ++damaged;
        break;
      }
    }
    // Shed frames leave gaps in the numbers, so the first frame after a gap must be a key frame.
    // The first frame received has no predecessor and is exempt.
    if (lastNumber >= 0 && number != lastNumber + 1 && frame[16] == 0) ++resumedWithoutKey;
    lastNumber = number;
    if (cameraDone && number + 1 >= kFrames) break;
  }
  // The camera thread writes shed, lastRate and minRtt without locking, so they may be read only
  // after this join.
  camera.join();
  std::sort(delaysMs.begin(), delaysMs.end());
  ASSERT_FALSE(delaysMs.empty());
  // With 150 delays the index is 148, leaving one larger value above it.
  const double p99 = delaysMs[std::min(delaysMs.size() - 1, delaysMs.size() * 99 / 100)];
  std::printf(
      "%zu of %d frames delivered, %d shed, delay p50 %.0f ms, p99 %.0f ms; rate estimate %u B/s, "
      "min RTT %u us\n",
      delaysMs.size(), kFrames, shed, delaysMs[delaysMs.size() / 2], p99, lastRate, minRtt);
  EXPECT_EQ(damaged, 0);
  EXPECT_EQ(resumedWithoutKey, 0);
  EXPECT_GT(shed, 0) << "the stream does not fit the path: frames must have been shed";
  EXPECT_GE(delaysMs.size(), static_cast<size_t>(kFrames / 5));
  EXPECT_LT(p99, 2000);
  // The session information reports the path: its rate near 1 Mbit/s, its round trip at least 40 ms.
  EXPECT_GT(lastRate, 125'000u / 3);
  EXPECT_LT(lastRate, 2 * 125'000u);
  // The value is in microseconds: 20 ms of delay in each direction.
  EXPECT_GE(minRtt, 40'000u);
}

}  // namespace
}  // namespace p2ptest
