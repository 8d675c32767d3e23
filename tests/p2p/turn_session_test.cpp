// Sessions through a real coturn started by the test (p2p::testing::CoturnProcess) with the
// rendezvous server granting it: relay-only sessions run through the viewer's allocation (both
// ends report relayed, with the allocation's relayed address, and coturn counts the bytes), a
// working direct path still wins, and refused credentials (a wrong secret, run-out credentials)
// fall back to the server's relay with the TURN error in P2P_Check, as does a TURN server that
// never answers, once the direct-attempt time is over; and the same relay-only session over IPv6,
// with the server and coturn on ::1. Skipped without coturn.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <thread>

#include "internal_hooks.h"
#include "p2p/testing/coturn_process.h"
#include "p2p/testing/impairment_proxy.h"
#include "p2p_test_util.h"

namespace p2ptest {
namespace {

using p2p::internal::TurnUse;

constexpr const char* kDid = "VOXA-TURN-SESSION";

enum class Expect { kTurn, kDirect, kServerRelay };

struct TurnSessionCase {
  const char* name;
  bool wrongSecret;
  int64_t mintedAgoSeconds;  // credentials live 600 s
  bool viewerDirect;
  bool deviceRelayOnly;
  Expect expect;
  int turnError;              // expected in P2P_Check when the TURN path failed
  const char* why;            // expected in the failure's sentence
  bool endByDeInitialize;     // the library shuts down with the session open instead of closing it
  bool silentServer = false;  // the grant names a port where no TURN server answers
};

// A video's worth from the device on channel 1, control bytes from the viewer on channel 0, each
// read back exactly.
void exchangeBothWays(int32_t viewer, int32_t device, const std::vector<char>& video,
                      const std::vector<char>& control) {
  ASSERT_EQ(P2P_Write(device, 1, video.data(), static_cast<int32_t>(video.size())),
            static_cast<int32_t>(video.size()));
  ASSERT_EQ(P2P_Write(viewer, 0, control.data(), static_cast<int32_t>(control.size())),
            static_cast<int32_t>(control.size()));
  EXPECT_EQ(readBytes(viewer, 1, video.size()), video);
  EXPECT_EQ(readBytes(device, 0, control.size()), control);
}

class TurnSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!p2p::testing::CoturnProcess::installed()) GTEST_SKIP() << "turnserver (coturn) is not installed";
    coturn_ = std::make_unique<p2p::testing::CoturnProcess>();
    ASSERT_TRUE(coturn_->serving()) << coturn_->log();
  }
  void TearDown() override { coturn_.reset(); }

  // Waits until coturn's usage lines count at least `bytes` relayed to and from peers.
  bool coturnCounted(uint64_t bytes) const {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (coturn_->relayedPeerBytes() < bytes && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return coturn_->relayedPeerBytes() >= bytes;
  }

  // A rendezvous server that grants the test's coturn with its right secret.
  p2p::testing::TestServerOptions grantingOptions(bool ipv6 = false) const {
    p2p::testing::TestServerOptions options;
    options.runtimeKey = true;
    options.ipv6 = ipv6;
    options.turn.servers = {coturn_->address()};
    options.turn.secret = coturn_->secret();
    return options;
  }
  // Initialises the library on `server` and starts the test device's listener; its handle, or a
  // negative result.
  static int32_t listenOn(p2p::testing::TestServer& server) {
    const auto secret = server.addDevice(kDid);
    if (P2P_Initialize(server.initString().c_str()) != 0) return -1;
    return P2P_Listen_Start(kDid, secret.data(), 0);
  }

  std::unique_ptr<p2p::testing::CoturnProcess> coturn_;
};

TEST_F(TurnSessionTest, RelayOnlySessionsRunThroughTheTurnServerAndRefusalsFallBackToTheServerRelay) {
  const TurnSessionCase cases[] = {
      {"viewer_relay_only", false, 0, false, false, Expect::kTurn, 0, "", false},
      {"device_relay_only", false, 0, true, true, Expect::kTurn, 0, "", false},
      {"relay_only_shut_down", false, 0, false, false, Expect::kTurn, 0, "", true},
      {"direct_wins", false, 0, true, false, Expect::kDirect, 0, "", false},
      {"wrong_secret", true, 0, false, false, Expect::kServerRelay, 401, "allocation failed, error 401",
       false},
      {"expired", false, 700, false, false, Expect::kServerRelay, 401, "allocation failed, error 401", false},
      {"no_answer", false, 0, false, false, Expect::kServerRelay, 0,
       "not ready within the direct-attempt time", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p2p::testing::TestServerOptions options;
    options.runtimeKey = true;
    auto silent = p2p::net::UdpSocket::open({p2p::net::kLoopback, 0});  // bound, never read
    ASSERT_TRUE(silent);
    options.turn.servers = {c.silentServer ? silent->localAddress() : coturn_->address()};
    options.turn.secret = c.wrongSecret ? coturn_->secret() + "x" : coturn_->secret();
    options.turn.credentialSeconds = 600;
    options.turn.unixNow = [ago = c.mintedAgoSeconds] {
      return static_cast<int64_t>(std::time(nullptr)) - ago;
    };
    p2p::testing::TestServer server(options);
    const auto secret = server.addDevice(kDid);
    ASSERT_EQ(P2P_Initialize(server.initString().c_str()), 0);
    const int32_t listener = P2P_Listen_Start(kDid, secret.data(), 0);
    ASSERT_GE(listener, 0);
    if (c.deviceRelayOnly) {
      ASSERT_EQ(P2P_Listen_SetRelayOnly(listener, 1), 0);
    }
    const uint64_t countedBefore = coturn_->relayedPeerBytes();
    const auto start = Clock::now();
    const int32_t viewer = P2P_Connect(kDid, c.viewerDirect ? 1 : 0, 0);
    ASSERT_GE(viewer, 0);
    const int32_t device = P2P_Listen_Accept(listener, 2000);
    ASSERT_GE(device, 0);
    std::printf("[ %s ] connect: %lld ms\n", c.name, static_cast<long long>(msSince(start)));

    P2P_SessionInfo info{}, deviceInfo{};
    ASSERT_EQ(P2P_Check(viewer, &info), 0);
    ASSERT_EQ(P2P_Check(device, &deviceInfo), 0);
    p2p::internal::SessionStats stats, deviceStats;
    ASSERT_TRUE(p2p::internal::getSessionStats(viewer, &stats));
    ASSERT_TRUE(p2p::internal::getSessionStats(device, &deviceStats));
    EXPECT_EQ(P2P_Info_RemoteIp(&info), p2p::net::kLoopback);
    switch (c.expect) {
      case Expect::kTurn:
        EXPECT_EQ(P2P_Info_Mode(&info), P2P_MODE_RELAY);
        EXPECT_EQ(stats.turnUse, TurnUse::kCarries) << stats.turnFailure;
        // The allocation's relayed address, on both ends.
        EXPECT_GE(P2P_Info_RemotePort(&info), coturn_->minRelayPort());
        EXPECT_LE(P2P_Info_RemotePort(&info), coturn_->maxRelayPort());
        EXPECT_EQ(P2P_Info_Mode(&deviceInfo), P2P_MODE_RELAY);
        EXPECT_EQ(deviceStats.turnUse, TurnUse::kCarries);
        EXPECT_EQ(P2P_Info_RemotePort(&deviceInfo), P2P_Info_RemotePort(&info));
        break;
      case Expect::kDirect:
        EXPECT_EQ(P2P_Info_Mode(&info), P2P_MODE_DIRECT);
        EXPECT_EQ(stats.turnUse, TurnUse::kNone);
        EXPECT_EQ(P2P_Info_RemotePort(&info), p2p::testing::TestServer::listenerPort(listener));
        break;
      case Expect::kServerRelay:
        EXPECT_EQ(P2P_Info_Mode(&info), P2P_MODE_RELAY);
        EXPECT_EQ(P2P_Info_RemotePort(&info), server.port());
        EXPECT_EQ(stats.turnUse, TurnUse::kFailed);
        EXPECT_EQ(stats.turnError, c.turnError);
        EXPECT_NE(stats.turnFailure.find("TURN server " + options.turn.servers[0].toString() + ": " + c.why),
                  std::string::npos)
            << stats.turnFailure;
        EXPECT_EQ(P2P_Info_RemotePort(&deviceInfo), server.port());
        break;
    }

    const uint64_t relayedBefore = server.stats().relayed;
    const auto video = pattern(400 * 1024, 7);
    exchangeBothWays(viewer, device, video, pattern(2000, 8));
    const uint64_t relayedByServer = server.stats().relayed - relayedBefore;
    if (c.expect == Expect::kServerRelay) {
      EXPECT_GT(relayedByServer, video.size() / 1200);
    } else {
      EXPECT_LT(relayedByServer, 10u) << "the stream went through the server's relay";
    }
    if (c.endByDeInitialize) {
      P2P_DeInitialize();
    } else {
      EXPECT_EQ(P2P_Close(viewer), 0);
      EXPECT_EQ(P2P_Close(device), 0);
    }
    // The viewer gave its allocation back: coturn ended it and logged what it relayed.
    if (c.expect == Expect::kTurn) {
      EXPECT_TRUE(coturnCounted(countedBefore + video.size())) << coturn_->log();
      std::printf("[ %s ] coturn relayed %llu bytes to and from the device\n", c.name,
                  static_cast<unsigned long long>(coturn_->relayedPeerBytes() - countedBefore));
    }
    if (!c.endByDeInitialize) {
      P2P_Listen_Stop(listener);
      P2P_DeInitialize();
    }
  }
}

// A device whose NAT gives its listener another port toward the TURN server than the address
// the server named, and lets nothing from the TURN server (nor the viewer) in at the named one:
// the viewer follows the device to the port its authentic datagrams come from, and the session
// runs through TURN instead of falling back to the server's relay.
TEST_F(TurnSessionTest, TheViewerFollowsTheDeviceToThePortItsDatagramsComeFrom) {
  p2p::testing::TestServer server(grantingOptions());
  const int32_t listener = listenOn(server);
  ASSERT_GE(listener, 0);
  // The named address: a proxy in front of the listener that lets nothing in.
  p2p::testing::ImpairmentProxy named(
      p2p::net::Address{p2p::net::kLoopback, p2p::testing::TestServer::listenerPort(listener)}, {}, {}, 5);
  named.setRewriter([](bool toTarget, std::vector<uint8_t>& datagram) {
    if (toTarget) datagram.clear();
  });
  ASSERT_TRUE(server.routeDeviceThrough(listener, named.port()));

  const int32_t viewer = P2P_Connect(kDid, 1, 0);
  ASSERT_GE(viewer, 0);
  const int32_t device = P2P_Listen_Accept(listener, 2000);
  ASSERT_GE(device, 0);
  P2P_SessionInfo info{};
  ASSERT_EQ(P2P_Check(viewer, &info), 0);
  p2p::internal::SessionStats stats;
  ASSERT_TRUE(p2p::internal::getSessionStats(viewer, &stats));
  EXPECT_EQ(P2P_Info_Mode(&info), P2P_MODE_RELAY);
  EXPECT_EQ(stats.turnUse, TurnUse::kCarries) << stats.turnFailure;
  EXPECT_GE(P2P_Info_RemotePort(&info), coturn_->minRelayPort());
  EXPECT_LE(P2P_Info_RemotePort(&info), coturn_->maxRelayPort());
  const auto video = pattern(200 * 1024, 9);
  ASSERT_EQ(P2P_Write(device, 1, video.data(), static_cast<int32_t>(video.size())),
            static_cast<int32_t>(video.size()));
  EXPECT_EQ(readBytes(viewer, 1, video.size()), video);
  EXPECT_EQ(P2P_Close(viewer), 0);
  EXPECT_EQ(P2P_Close(device), 0);
  P2P_Listen_Stop(listener);
  P2P_DeInitialize();
}

// The rendezvous server on [::1] grants a coturn that listens and relays on ::1: a relay-only
// session runs through the allocation, and both ends' records name the IPv6 relayed address.
TEST_F(TurnSessionTest, RelayOnlySessionRunsThroughATurnServerOnIpv6Loopback) {
  if (!p2p::net::UdpSocket::open(p2p::net::ipv6Loopback(0))) GTEST_SKIP() << "this host has no ::1";
  coturn_.reset();
  coturn_ = std::make_unique<p2p::testing::CoturnProcess>(p2p::testing::CoturnProcess::Loopback::kIpv6);
  ASSERT_TRUE(coturn_->serving()) << coturn_->log();
  ASSERT_TRUE(coturn_->address().isV6());
  p2p::testing::TestServer server(grantingOptions(true));
  const int32_t listener = listenOn(server);
  ASSERT_GE(listener, 0);
  const uint64_t countedBefore = coturn_->relayedPeerBytes();
  const int32_t viewer = P2P_Connect(kDid, 0, 0);
  ASSERT_GE(viewer, 0);
  const int32_t device = P2P_Listen_Accept(listener, 2000);
  ASSERT_GE(device, 0);

  constexpr std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  for (const int32_t session : {viewer, device}) {
    SCOPED_TRACE(session == viewer ? "viewer" : "device");
    P2P_SessionInfo info{};
    ASSERT_EQ(P2P_Check(session, &info), 0);
    p2p::internal::SessionStats stats;
    ASSERT_TRUE(p2p::internal::getSessionStats(session, &stats));
    EXPECT_EQ(P2P_Info_Mode(&info), P2P_MODE_RELAY);
    EXPECT_EQ(stats.turnUse, TurnUse::kCarries) << stats.turnFailure;
    EXPECT_EQ(P2P_Info_Family(&info), P2P_FAMILY_IPV6);
    std::array<uint8_t, 16> ip6{};
    P2P_Info_RemoteIp6(&info, ip6.data());
    EXPECT_EQ(ip6, kLoopback6);
    EXPECT_GE(P2P_Info_RemotePort(&info), coturn_->minRelayPort());
    EXPECT_LE(P2P_Info_RemotePort(&info), coturn_->maxRelayPort());
  }

  const uint64_t relayedBefore = server.stats().relayed;
  const auto video = pattern(300 * 1024, 11);
  exchangeBothWays(viewer, device, video, pattern(1500, 12));
  EXPECT_LT(server.stats().relayed - relayedBefore, 10u) << "the stream went through the server's relay";
  EXPECT_EQ(P2P_Close(viewer), 0);
  EXPECT_EQ(P2P_Close(device), 0);
  EXPECT_TRUE(coturnCounted(countedBefore + video.size())) << coturn_->log();
  std::printf("[ ipv6 ] coturn relayed %llu bytes to and from the device\n",
              static_cast<unsigned long long>(coturn_->relayedPeerBytes() - countedBefore));
  P2P_Listen_Stop(listener);
  P2P_DeInitialize();
}

}  // namespace
}  // namespace p2ptest
