// The impairment proxy itself, over real UDP sockets: its bottleneck queue is bounded in bytes, its
// bursty loss drops in runs, and a rebinding shows the target a new source port.
#include "p2p/testing/impairment_proxy.h"

#include <gtest/gtest.h>

#include <set>

namespace p2ptest {
namespace {

using p2p::net::Address;
using p2p::net::kLoopback;
using p2p::net::UdpSocket;
using p2p::testing::Impairment;
using p2p::testing::ImpairmentProxy;

struct Endpoints {
  std::unique_ptr<UdpSocket> target = UdpSocket::open(Address{kLoopback, 0});
  std::unique_ptr<UdpSocket> client = UdpSocket::open(Address{kLoopback, 0});
};

// Receives on `socket` until `quietUs` pass without a datagram; returns the datagrams' first bytes
// as sequence numbers and the senders seen.
std::vector<uint32_t> receiveAll(UdpSocket& socket, int64_t quietUs, std::set<uint16_t>* senders = nullptr) {
  std::vector<uint32_t> got;
  std::vector<uint8_t> buf(2048);
  UdpSocket* sockets[] = {&socket};
  while (p2p::net::waitReadable(sockets, quietUs) != 0) {
    Address from;
    int n;
    while ((n = socket.recvFrom(buf.data(), buf.size(), &from)) >= 4) {
      got.push_back(static_cast<uint32_t>(buf[0]) | buf[1] << 8 | buf[2] << 16 |
                    static_cast<uint32_t>(buf[3]) << 24);
      if (senders) senders->insert(from.port);
    }
  }
  return got;
}

void sendNumbered(UdpSocket& from, Address to, uint32_t first, uint32_t count, size_t size) {
  std::vector<uint8_t> d(size);
  for (uint32_t i = first; i < first + count; ++i) {
    for (int b = 0; b < 4; ++b) d[b] = static_cast<uint8_t>(i >> (8 * b));
    from.sendTo(to, d.data(), d.size());
  }
}

TEST(ImpairmentProxyTest, BottleneckQueueHoldsAtMostItsBytesAndDrainsAtItsRate) {
  Endpoints e;
  Impairment slow;
  slow.rateMbps = 8;  // 1 byte per microsecond
  slow.queueBytes = 20'000;
  ImpairmentProxy proxy(e.target->localAddress(), slow, {}, 1);
  // A burst of 60 datagrams of 1000 bytes at once: the queue takes 20, the rest are tail drops.
  sendNumbered(*e.client, Address{kLoopback, proxy.port()}, 0, 60, 1000);
  const auto got = receiveAll(*e.target, 300'000);
  const auto stats = proxy.stats();
  EXPECT_GE(got.size(), 20u);
  EXPECT_LE(got.size(), 40u);  // a loaded machine may let the queue drain while the burst is read
  EXPECT_EQ(stats.queueDrops[0], 60 - got.size());
  EXPECT_LE(stats.queueBytesMax[0], 20'000u);
  EXPECT_GT(stats.averageQueueBytes(true), 5'000);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1], got[i]);  // a queue, not a shuffle
}

TEST(ImpairmentProxyTest, BurstyLossDropsInRuns) {
  Endpoints e;
  Impairment bursty;
  bursty.burstStart = 0.02;
  bursty.burstEnd = 0.2;  // runs of five on average, about 9 % lost
  ImpairmentProxy proxy(e.target->localAddress(), bursty, {}, 3);
  constexpr uint32_t kCount = 2000;
  std::vector<uint32_t> got;
  for (uint32_t i = 0; i < kCount; i += 50) {
    sendNumbered(*e.client, Address{kLoopback, proxy.port()}, i, 50, 100);
    const auto part = receiveAll(*e.target, 20'000);  // keeps socket buffers from overflowing
    got.insert(got.end(), part.begin(), part.end());
  }
  const auto rest = receiveAll(*e.target, 200'000);
  got.insert(got.end(), rest.begin(), rest.end());
  const auto stats = proxy.stats();
  ASSERT_GT(stats.dropped, 60u);
  ASSERT_LT(stats.dropped, 500u);
  EXPECT_EQ(got.size(), kCount - stats.dropped);
  // Losses come in runs: far fewer separate gaps than lost datagrams (random loss: nearly one each).
  size_t gaps = 0;
  uint32_t expected = 0;
  for (uint32_t n : got) {
    if (n != expected) ++gaps;
    expected = n + 1;
  }
  EXPECT_GT(stats.dropped, 5 * gaps / 2);
}

TEST(ImpairmentProxyTest, RebindingShowsTheTargetANewPortAndStrandsRepliesToTheOldOne) {
  Endpoints e;
  ImpairmentProxy proxy(e.target->localAddress(), {}, {}, 1);
  const Address front{kLoopback, proxy.port()};
  std::set<uint16_t> before, after;
  sendNumbered(*e.client, front, 0, 1, 100);
  ASSERT_EQ(receiveAll(*e.target, 200'000, &before).size(), 1u);
  ASSERT_EQ(before.size(), 1u);
  const Address oldPort{kLoopback, *before.begin()};
  sendNumbered(*e.target, oldPort, 100, 1, 100);
  EXPECT_EQ(receiveAll(*e.client, 200'000), std::vector<uint32_t>{100});

  proxy.rebind();
  sendNumbered(*e.client, front, 1, 1, 100);
  ASSERT_EQ(receiveAll(*e.target, 200'000, &after).size(), 1u);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(*after.begin(), oldPort.port);
  EXPECT_EQ(proxy.stats().rebinds, 1u);
  sendNumbered(*e.target, oldPort, 200, 1, 100);
  sendNumbered(*e.target, Address{kLoopback, *after.begin()}, 201, 1, 100);
  EXPECT_EQ(receiveAll(*e.client, 200'000), std::vector<uint32_t>{201});
}

}  // namespace
}  // namespace p2ptest
