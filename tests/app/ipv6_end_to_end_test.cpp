// The channel core against the real transport over IPv6: a rendezvous server on [::1] in this
// process and a simulated camera reaching it over ::1; the status lines show the remote as
// "[::1]:port" inside their usual frame, direct and relayed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <regex>

#include "core_test_support.h"
#include "devicesim/simulated_device.h"
#include "net/udp_socket.h"
#include "p2p/p2p_api.h"
#include "p2p/testing/test_server.h"

namespace voxa::app::testing {
namespace {

// Binding port 0 leaves the choice of port to the system, so the probe fails only when ::1 itself
// cannot be used.
bool hostHasIpv6Loopback() { return p2p::net::UdpSocket::open(p2p::net::ipv6Loopback(0)) != nullptr; }

class QuietSink : public devicesim::EventSink {
 public:
  void line(const std::string&) override {}
};

struct Ipv6Case {
  // Ends up as the last part of the test's name, so it must be unique and hold only letters,
  // digits and underscores.
  const char* name;
  bool relayOnly;
  const char* runningPattern;  // the connection procedure's last text
  // Kept apart from the pattern because the relayed wording differs: "RLY, Remote:" while
  // connecting, "Relay, Server:" on the tick.
  const char* tickPrefix;      // the status tick's text before the port
};

class Ipv6EndToEnd : public ::testing::TestWithParam<Ipv6Case> {
 protected:
  void SetUp() override {
    if (!hostHasIpv6Loopback()) GTEST_SKIP() << "this host has no ::1";
    p2p::testing::TestServerOptions options;
    options.ipv6 = true;
    server_ = std::make_unique<p2p::testing::TestServer>(options);
    ASSERT_EQ(P2P_Initialize(server_->initString().c_str()), 0);
    initialised_ = true;
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a skip or a failed assertion in SetUp, so the flag keeps
    // it from undoing an initialisation that never succeeded. server_ is still alive here, as
    // members go later.
    if (initialised_) P2P_DeInitialize();
  }

  std::unique_ptr<p2p::testing::TestServer> server_;
  bool initialised_ = false;
};

TEST_P(Ipv6EndToEnd, StatusLinesShowTheRemoteInBrackets) {
  const Ipv6Case& c = GetParam();
  const std::string did = "CORE6-" + std::to_string(::getpid() % 10000);
  devicesim::DeviceSettings s;
  s.did = did;
  // The secret comes from registering the device, so this must happen before the camera is built
  // from these settings.
  s.secret = server_->addDevice(did);
  s.securityCode = "letmein";
  s.size = {320, 240};
  s.fps = 25;
  s.relayOnly = c.relayOnly;
  QuietSink sink;
  devicesim::SimulatedDevice camera(s, sink);
  std::string error;
  ASSERT_EQ(camera.start(&error), 0) << error;
  {
    // The inner block destroys the rig before the camera, and TearDown deinitialises the transport
    // after both.
    CoreRig rig{0};
    writeSlot(rig.settings.path(), 1, did, "letmein");
    rig.player->startChannel(1);
    const std::regex running(c.runningPattern);
    ASSERT_TRUE(rig.waitFor([&] { return std::regex_match(rig.status(1), running); })) << rig.status(1);
    DeviceChannel& ch = rig.player->channel(1);
    EXPECT_TRUE(ch.route().remoteV6);
    if (c.relayOnly) {
      EXPECT_EQ(ch.route().remotePort, server_->port()) << "the relay is the server";
    }
    ASSERT_TRUE(rig.waitFor([&] { return ch.recording().videoFrameCount.load() > 0; }, 5s));
    rig.player->onTimer(slotTimer(TimerKind::SlotStatus, 1));
    // The tick was run directly on this thread, so its text can be compared at once. With remote
    // port 40000 the direct case expects "Running...(P2P, Remote:[::1]:40000)".
    EXPECT_EQ(rig.status(1), std::string(c.tickPrefix) + std::to_string(ch.route().remotePort) + ")");
    rig.player->stopChannel(1);
    EXPECT_TRUE(rig.waitIdle(1));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Ipv6EndToEnd,
    ::testing::Values(Ipv6Case{"direct", false, R"(Running\.\.\.\(P2P, Remote:\[::1\]:\d+\))",
                               "Running...(P2P, Remote:[::1]:"},
                      Ipv6Case{"relayed", true, R"(Running\.\.\.\(RLY, Remote:\[::1\]:\d+\))",
                               "Running...(Relay, Server:[::1]:"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace voxa::app::testing
