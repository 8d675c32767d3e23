// Sessions through the impairment proxy: every byte arrives, in order, on both channels, when the
// path loses, reorders and duplicates datagrams.
#include <thread>

#include "p2p/testing/impairment_proxy.h"
#include "p2p_test_util.h"

namespace p2ptest {
namespace {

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
  std::thread device([&] {
    constexpr size_t kPieces = 32;  // frames and commands interleaved
    for (size_t i = 0; i < kPieces; ++i) {
      const size_t v0 = i * kVideo / kPieces, v1 = (i + 1) * kVideo / kPieces;
      const size_t c0 = i * kControl / kPieces, c1 = (i + 1) * kControl / kPieces;
      P2P_Write(p.device, 1, video.data() + v0, static_cast<int32_t>(v1 - v0));
      P2P_Write(p.device, 0, deviceControl.data() + c0, static_cast<int32_t>(c1 - c0));
    }
  });
  std::thread viewer([&] {
    for (size_t off = 0; off < kControl; off += 1000) {
      P2P_Write(p.viewer, 0, viewerControl.data() + off,
                static_cast<int32_t>(std::min<size_t>(1000, kControl - off)));
    }
  });
  std::vector<char> gotControl;
  std::thread controlReader([&] { gotControl = readBytes(p.viewer, 0, kControl, 30000); });
  EXPECT_TRUE(readBytes(p.viewer, 1, kVideo, 30000) == video);
  EXPECT_TRUE(readBytes(p.device, 0, kControl, 30000) == viewerControl);
  controlReader.join();
  EXPECT_TRUE(gotControl == deviceControl);
  device.join();
  viewer.join();

  const auto stats = proxy.stats();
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

}  // namespace
}  // namespace p2ptest
