// Two rendezvous servers named in the initialisation string, one killed while sessions run: the
// running session goes on, new sessions come up through the other within the connect time-out,
// and once the killed server is back the device is registered with it again within one refresh.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "p2p/testing/child_process.h"
#include "p2p_test_util.h"
#include "wire/init_string.h"

namespace p2ptest {
namespace {

constexpr const char* kDid = "VOXA-TWO-SERVERS";
constexpr int kRegisterRefreshMs = 5000;  // how often a device refreshes each registration

TEST(TwoServersTest, AKilledServerCostsNoSessionAndIsServedAgainOnceBack) {
  p2p::testing::TestServer secrets;  // only for its secrets and key files
  const auto secret = secrets.addDevice(kDid);
  auto first = std::make_unique<p2p::testing::ServerProcess>(secrets.secretsFile(), secrets.keyFile());
  auto second = std::make_unique<p2p::testing::ServerProcess>(secrets.secretsFile(), secrets.keyFile());
  ASSERT_NE(first->port(), 0);
  ASSERT_NE(second->port(), 0);
  const uint16_t firstPort = first->port();
  const auto init = p2p::wire::encodeInitString({p2p::net::Address{p2p::net::kLoopback, firstPort},
                                                 p2p::net::Address{p2p::net::kLoopback, second->port()}});
  ASSERT_TRUE(init);
  p2p::testing::ChildProcess device({P2P_TEST_DEVICE, *init, kDid, hexOf(secret)});
  ASSERT_EQ(device.readLine(5000).value_or(""), "ready");
  ASSERT_EQ(P2P_Initialize(init->c_str()), 0);

  const int32_t running = P2P_Connect(kDid, 1, 0);
  ASSERT_GE(running, 0);
  ASSERT_TRUE(echoes(running, "before"));

  // The first server in the list, the one every viewer asks first, dies.
  ASSERT_EQ(first->process().signalAndWait(SIGKILL, 2000), 128 + SIGKILL);
  first.reset();
  const auto killed = Clock::now();
  const int32_t fresh = P2P_Connect(kDid, 1, 0);
  EXPECT_GE(fresh, 0) << "no new session while one of two servers is down";
  EXPECT_LE(msSince(killed), P2P_CONNECT_TIMEOUT_MS);
  if (fresh >= 0) {
    EXPECT_TRUE(echoes(fresh, "fresh"));
  }
  EXPECT_TRUE(echoes(running, "after")) << "the running session was lost with the server";

  // Back on its old port; then the other one goes, so only the first can pair.
  first = std::make_unique<p2p::testing::ServerProcess>(
      secrets.secretsFile(), secrets.keyFile(),
      std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(firstPort)});
  ASSERT_EQ(first->port(), firstPort);
  std::this_thread::sleep_for(std::chrono::milliseconds(kRegisterRefreshMs + 500));
  ASSERT_EQ(second->process().signalAndWait(SIGKILL, 2000), 128 + SIGKILL);
  second.reset();
  const int32_t again = P2P_Connect(kDid, 1, 0);
  EXPECT_GE(again, 0) << "the device did not register again with the server that came back";
  if (again >= 0) {
    EXPECT_TRUE(echoes(again, "again"));
  }
  P2P_DeInitialize();
}

// A server that does not have the device (it just came back and the device's next refresh is up
// to 5 s away, or the device never reached it) must not end a look-up the other server can answer.
TEST(TwoServersTest, AServerWithoutTheDeviceSendsTheViewerOnToTheNext) {
  p2p::testing::TestServer secrets;  // only for its secrets and key files
  const auto secret = secrets.addDevice(kDid);
  p2p::testing::ServerProcess first(secrets.secretsFile(), secrets.keyFile());
  p2p::testing::ServerProcess second(secrets.secretsFile(), secrets.keyFile());
  ASSERT_NE(first.port(), 0);
  ASSERT_NE(second.port(), 0);
  const p2p::net::Address firstAddress{p2p::net::kLoopback, first.port()};
  const p2p::net::Address secondAddress{p2p::net::kLoopback, second.port()};
  const auto deviceInit = p2p::wire::encodeInitString({secondAddress});
  const auto viewerInit = p2p::wire::encodeInitString({firstAddress, secondAddress});
  ASSERT_TRUE(deviceInit && viewerInit);
  p2p::testing::ChildProcess device({P2P_TEST_DEVICE, *deviceInit, kDid, hexOf(secret)});
  ASSERT_EQ(device.readLine(5000).value_or(""), "ready");
  ASSERT_EQ(P2P_Initialize(viewerInit->c_str()), 0);

  const auto start = Clock::now();
  const int32_t session = P2P_Connect(kDid, 1, 0);
  EXPECT_GE(session, 0) << "the first server's \"not online\" ended the look-up";
  EXPECT_LE(msSince(start), 1000);
  if (session >= 0) {
    EXPECT_TRUE(echoes(session, "through the second"));
  }
  // Neither server has it: the look-up ends with "not online", not a time-out.
  const int32_t unknown = P2P_Connect("VOXA-NOT-REGISTERED", 1, 0);
  EXPECT_EQ(unknown, P2P_ERROR_DEVICE_NOT_ONLINE);
  P2P_DeInitialize();
}

}  // namespace
}  // namespace p2ptest
