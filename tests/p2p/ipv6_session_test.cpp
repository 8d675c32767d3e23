// Sessions over IPv6 on ::1: a server listening on [::1] with both ends reaching it over IPv6,
// directly and through the relay; and a dual-stack p2pserver relaying between an IPv6 viewer and
// an IPv4 device.
#include <cstdio>
#include <cstring>
#include <memory>

#include "net/udp_socket.h"
#include "p2p/testing/child_process.h"
#include "p2p_test_util.h"
#include "wire/init_string.h"

namespace p2ptest {
namespace {

using p2p::net::Address;

// Opens sessions whose viewer reaches the server over ::1 and checks what the session record says
// about the remote end, then that bytes arrive intact. The first suite runs server, viewer and
// device in this process, all on IPv6. The second starts the server and an IPv4 device as child
// processes and keeps only the viewer here. Each suite runs once relayed and once direct, and the
// expected mode, family, address and port follow from that choice. Both skip on a host without
// ::1.
constexpr const char* kDid = "VOXA-000006-IPV6";
constexpr std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Binds a socket to ::1 on a port the system picks; the temporary is closed again as soon as the
// comparison is done.
bool hostHasIpv6Loopback() { return p2p::net::UdpSocket::open(p2p::net::ipv6Loopback(0)) != nullptr; }

std::array<uint8_t, 16> recordIp6(const P2P_SessionInfo& info) {
  std::array<uint8_t, 16> ip6{};
  P2P_Info_RemoteIp6(&info, ip6.data());
  return ip6;
}

struct Ipv6Case {
  const char* name;
  bool viewerDirect;
  uint8_t expectedMode;
};

class Ipv6SessionTest : public ::testing::TestWithParam<Ipv6Case> {
 protected:
  void SetUp() override {
    if (!hostHasIpv6Loopback()) GTEST_SKIP() << "this host has no ::1";
    p2p::testing::TestServerOptions options;
    options.ipv6 = true;
    options.runtimeKey = true;
    server_ = std::make_unique<p2p::testing::TestServer>(options);
    ASSERT_TRUE(server_->address().isV6());
    secret_ = server_->addDevice(kDid);
    ASSERT_EQ(P2P_Initialize(server_->initString().c_str()), 0);
    initialised_ = true;
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed assertion in SetUp, so the library is only
    // de-initialised if P2P_Initialize succeeded. The server is a member and outlives this call.
    if (initialised_) P2P_DeInitialize();
  }

  std::unique_ptr<p2p::testing::TestServer> server_;
  p2p::testing::DeviceSecret secret_{};
  bool initialised_ = false;
};

TEST_P(Ipv6SessionTest, RecordSaysIpv6AndBothWaysCarryBytes) {
  const Ipv6Case& c = GetParam();
  const int32_t listener = P2P_Listen_Start(kDid, secret_.data(), 0);
  ASSERT_GE(listener, 0);
  const int32_t viewer = P2P_Connect(kDid, c.viewerDirect ? 1 : 0, 0);
  ASSERT_GE(viewer, 0);
  // The viewer's connect has already returned on this same thread, so the new session must wait at
  // the listener until it is accepted.
  const int32_t device = P2P_Listen_Accept(listener, 2000);
  ASSERT_GE(device, 0);

  P2P_SessionInfo info{};
  ASSERT_EQ(P2P_Check(viewer, &info), 0);
  EXPECT_EQ(P2P_Info_Mode(&info), c.expectedMode);
  EXPECT_EQ(P2P_Info_Family(&info), P2P_FAMILY_IPV6);
  EXPECT_EQ(recordIp6(info), kLoopback6);
  EXPECT_EQ(P2P_Info_RemoteIp(&info), 0u) << "offset 8 holds 0 for an IPv6 remote";
  const uint16_t devicePort = p2p::testing::TestServer::listenerPort(listener);
  // Everything here is on ::1, so the address cannot tell the paths apart, but the port can:
  // relayed, the viewer's remote is the server; direct, it is the device's own listener.
  EXPECT_EQ(P2P_Info_RemotePort(&info), c.expectedMode == P2P_MODE_RELAY ? server_->port() : devicePort);

  P2P_SessionInfo deviceInfo{};
  ASSERT_EQ(P2P_Check(device, &deviceInfo), 0);
  EXPECT_EQ(P2P_Info_Mode(&deviceInfo), c.expectedMode);
  EXPECT_EQ(P2P_Info_Family(&deviceInfo), P2P_FAMILY_IPV6);
  EXPECT_EQ(recordIp6(deviceInfo), kLoopback6);

  const auto video = pattern(300 * 1024, 61);
  const auto reply = pattern(999, 62);
  // Both writes must take their full size before either end reads, so 307200 bytes have to be
  // accepted with no reader active. The two directions use different channels and seeds, so
  // mixed-up data would show.
  ASSERT_EQ(P2P_Write(device, 1, video.data(), static_cast<int32_t>(video.size())),
            static_cast<int32_t>(video.size()));
  ASSERT_EQ(P2P_Write(viewer, 0, reply.data(), static_cast<int32_t>(reply.size())),
            static_cast<int32_t>(reply.size()));
  EXPECT_EQ(readBytes(viewer, 1, video.size()), video);
  EXPECT_EQ(readBytes(device, 0, reply.size()), reply);

  EXPECT_EQ(P2P_Close(viewer), 0);
  EXPECT_EQ(P2P_Close(device), 0);
  EXPECT_EQ(P2P_Listen_Stop(listener), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, Ipv6SessionTest,
                         ::testing::Values(Ipv6Case{"direct", true, P2P_MODE_DIRECT},
                                           Ipv6Case{"relayed", false, P2P_MODE_RELAY}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CrossCase {
  const char* name;
  bool viewerDirect;
  uint8_t expectedMode;
  uint16_t expectedFamily;  // of the viewer's remote: the relay's (IPv6) or the device's (IPv4)
};

class DualStackServerTest : public ::testing::TestWithParam<CrossCase> {};

// One p2pserver on a dual-stack socket: the device (a child process) reaches it over IPv4, the
// viewer over IPv6; the relay carries the session between the two families, and a direct path
// goes from the viewer's dual-stack socket to the device's IPv4 address.
TEST_P(DualStackServerTest, PairsAnIpv6ViewerWithAnIpv4Device) {
  const CrossCase& c = GetParam();
  if (!hostHasIpv6Loopback()) GTEST_SKIP() << "this host has no ::1";
  p2p::testing::TestServer secrets;  // only for its secrets and key files (demo key pair)
  const auto secret = secrets.addDevice(kDid);
  // Port 0 lets the system choose, and server.port() gives the result that both strings below
  // carry. They differ only in address family.
  p2p::testing::ServerProcess server(secrets.secretsFile(), secrets.keyFile(),
                                     std::vector<std::string>{"--listen", "[::]:0"});
  ASSERT_NE(server.port(), 0);
  const auto deviceInit = p2p::wire::encodeInitString({Address{p2p::net::kLoopback, server.port()}});
  const auto viewerInit = p2p::wire::encodeInitString({p2p::net::ipv6Loopback(server.port())});
  ASSERT_TRUE(deviceInit && viewerInit);
  p2p::testing::ChildProcess device({P2P_TEST_DEVICE, *deviceInit, kDid, hexOf(secret)});
  // The viewer may connect only once the device is listening. No line in time becomes an empty
  // string and fails the assertion.
  ASSERT_EQ(device.readLine(5000).value_or(""), "ready");
  ASSERT_EQ(P2P_Initialize(viewerInit->c_str()), 0);

  const int32_t viewer = P2P_Connect(kDid, c.viewerDirect ? 1 : 0, 0);
  // EXPECT rather than ASSERT, so a failed connect still reaches P2P_DeInitialize below.
  EXPECT_GE(viewer, 0) << "no session across the families";
  if (viewer >= 0) {
    P2P_SessionInfo info{};
    ASSERT_EQ(P2P_Check(viewer, &info), 0);
    EXPECT_EQ(P2P_Info_Mode(&info), c.expectedMode);
    EXPECT_EQ(P2P_Info_Family(&info), c.expectedFamily);
    // Relayed, the viewer's remote is the server at ::1. Direct, it is the device's IPv4 address,
    // and the record's IPv6 address must then read as all zeros.
    if (c.expectedFamily == P2P_FAMILY_IPV6) {
      EXPECT_EQ(recordIp6(info), kLoopback6);
      EXPECT_EQ(P2P_Info_RemotePort(&info), server.port());
    } else {
      EXPECT_EQ(P2P_Info_RemoteIp(&info), p2p::net::kLoopback);
      EXPECT_EQ(recordIp6(info), (std::array<uint8_t, 16>{}));
    }
    // The child device sends back what it receives, so the 19 bytes have to cross between the
    // families in both directions.
    EXPECT_TRUE(echoes(viewer, "across the families"));
    P2P_Close(viewer);
  }
  P2P_DeInitialize();
}

INSTANTIATE_TEST_SUITE_P(Paths, DualStackServerTest,
                         ::testing::Values(CrossCase{"relayed", false, P2P_MODE_RELAY, P2P_FAMILY_IPV6},
                                           CrossCase{"direct", true, P2P_MODE_DIRECT, P2P_FAMILY_IPV4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace p2ptest
