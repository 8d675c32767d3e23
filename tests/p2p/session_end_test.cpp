// How sessions end, and the results the library gives when it cannot open one.
#include <signal.h>

#include <future>
#include <thread>

#include "p2p/testing/child_process.h"
#include "p2p_test_util.h"
#include "wire/init_string.h"

namespace p2ptest {
namespace {

// Drives the P2P_ calls through the ways a session can end (a close by the peer, a close on the
// same side, library shutdown, a killed peer process) and through opens that have to fail. A
// PendingRead keeps a blocking P2P_Read on its own thread while the test's thread ends the
// session, so the read's code, byte count and duration can be checked afterwards. SessionEndTest
// cases share the fixture's server, id and secret. The other tests that initialize the library do
// so themselves and shut it down at their end, since its state belongs to the whole process.
class SessionEndTest : public P2PFixture {};

// Starts a blocking read on another thread; result() gives its code, size and duration.
class PendingRead {
 public:
  PendingRead(int32_t session, uint8_t channel, int32_t size, uint32_t timeoutMs) : buffer_(size) {
    // The async policy forces a real thread; a deferred task would not start reading until
    // result() was called, after the session had ended. The lambda captures this, so the object
    // must stay at its address until the read is over.
    future_ = std::async(std::launch::async, [=, this] {
      // The size goes both ways: it holds the bytes wanted before the call and the bytes delivered
      // after it.
      size_ = size;
      const auto start = Clock::now();
      const int32_t rc = P2P_Read(session, channel, buffer_.data(), &size_, timeoutMs);
      elapsedMs_ = msSince(start);
      return rc;
    });
  }
  // Call this once and before the other getters: get() waits for the thread, which makes size_,
  // elapsedMs_ and buffer_ readable without a race, and it leaves the future empty.
  int32_t result() { return future_.get(); }
  int32_t size() const { return size_; }
  int64_t elapsedMs() const { return elapsedMs_; }
  const std::vector<char>& buffer() const { return buffer_; }

 private:
  std::vector<char> buffer_;
  int32_t size_ = 0;
  int64_t elapsedMs_ = 0;
  // Declared last so that it is destroyed first: the destructor of a future from std::async waits
  // for the task, so the buffer and counters outlive a read that a failed assertion left behind.
  std::future<int32_t> future_;
};

TEST_F(SessionEndTest, RemoteCloseEndsAWaitingReadWithMinus12AfterTheBytesSentBeforeIt) {
  const int32_t listener = startDevice();
  const Pair p = connectPair(listener);
  ASSERT_GE(p.device, 0);
  const auto last = pattern(64 * 1024, 5);
  ASSERT_GT(P2P_Write(p.device, 1, last.data(), static_cast<int32_t>(last.size())), 0);
  // The close comes right after the write, while the viewer has read nothing yet, so this also
  // checks that closing does not cut off bytes already accepted.
  ASSERT_EQ(P2P_Close(p.device), 0);
  EXPECT_EQ(readBytes(p.viewer, 1, last.size()), last);
  // All 65536 bytes are consumed by now, so this read finds the channel empty. Its limit is 5000
  // ms, hence an end within 1000 ms shows that the close ended it and not the timeout.
  PendingRead read(p.viewer, 1, 100, 5000);
  EXPECT_EQ(read.result(), P2P_ERROR_SESSION_CLOSED_REMOTE);
  EXPECT_EQ(read.size(), 0);
  EXPECT_LT(read.elapsedMs(), 1000);
  P2P_SessionInfo info{};
  // The viewer has not closed its own handle, so the handle stays known and calls report the
  // remote close, not an invalid handle.
  EXPECT_EQ(P2P_Check(p.viewer, &info), P2P_ERROR_SESSION_CLOSED_REMOTE);
  EXPECT_EQ(P2P_Write(p.viewer, 0, "x", 1), P2P_ERROR_SESSION_CLOSED_REMOTE);
}

TEST_F(SessionEndTest, RemoteCloseWakesAReadThatIsAlreadyWaiting) {
  const int32_t listener = startDevice();
  const Pair p = connectPair(listener);
  ASSERT_GE(p.device, 0);
  PendingRead read(p.viewer, 0, 10, 5000);
  // Gives the other thread time to block in P2P_Read; without the pause the close could come
  // first, which is the case of the previous test.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Measured from the close, because the read's own duration includes the pause above.
  const auto closed = Clock::now();
  ASSERT_EQ(P2P_Close(p.device), 0);
  EXPECT_EQ(read.result(), P2P_ERROR_SESSION_CLOSED_REMOTE);
  EXPECT_LT(msSince(closed), 1000);
}

TEST_F(SessionEndTest, CloseFromAnotherThreadGivesMinus14ToAWaitingRead) {
  const int32_t listener = startDevice();
  const Pair p = connectPair(listener);
  ASSERT_GE(p.device, 0);
  PendingRead viewerRead(p.viewer, 1, 10, 5000);
  PendingRead deviceRead(p.device, 0, 10, 5000);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(P2P_Close(p.viewer), 0);
  // The same close looks different from each end: the side that called it gets CLOSED_CALLED, the
  // peer CLOSED_REMOTE.
  EXPECT_EQ(viewerRead.result(), P2P_ERROR_SESSION_CLOSED_CALLED);
  EXPECT_LT(viewerRead.elapsedMs(), 1000);
  EXPECT_EQ(deviceRead.result(), P2P_ERROR_SESSION_CLOSED_REMOTE);
  EXPECT_LT(deviceRead.elapsedMs(), 1500);
  int32_t size = 1;
  char c;
  // Only reads that were waiting see CLOSED_CALLED. Once P2P_Close has returned, the handle itself
  // is gone.
  EXPECT_EQ(P2P_Read(p.viewer, 1, &c, &size, 10), P2P_ERROR_INVALID_SESSION_HANDLE);
}

TEST_F(SessionEndTest, DeInitializeGivesMinus14ToAWaitingReadAndWithdrawsTheDevice) {
  const int32_t listener = startDevice();
  const Pair p = connectPair(listener);
  ASSERT_GE(p.device, 0);
  PendingRead read(p.viewer, 0, 10, 5000);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(P2P_DeInitialize(), 0);
  EXPECT_EQ(read.result(), P2P_ERROR_SESSION_CLOSED_CALLED);
  EXPECT_LT(read.elapsedMs(), 1000);
  EXPECT_EQ(P2P_DeInitialize(), P2P_ERROR_NOT_INITIALIZED);
  ASSERT_EQ(P2P_Initialize(server_.initString().c_str()), 0);       // for TearDown
  // The server still runs and knew this id as online before the shutdown, so the answer shows that
  // P2P_DeInitialize withdrew it.
  EXPECT_EQ(P2P_Connect(kDid, 1, 0), P2P_ERROR_DEVICE_NOT_ONLINE);  // the registration went with it
}

TEST_F(SessionEndTest, KilledDeviceProcessGivesMinus13WithinTheLostLimit) {
  char hex[65];
  // Two digits per byte plus the terminating null, which the next turn overwrites. For 32 bytes
  // the last turn writes hex[62] to hex[64], just filling the array.
  for (size_t i = 0; i < secret_.size(); ++i) std::snprintf(hex + 2 * i, 3, "%02x", secret_[i]);
  // The device needs a process of its own so that SIGKILL can take it away with no chance to send
  // a close.
  p2p::testing::ChildProcess device({P2P_TEST_DEVICE, server_.initString(), kDid, hex});
  ASSERT_EQ(device.readLine(5000).value_or(""), "ready");
  const int32_t viewer = P2P_Connect(kDid, 1, 0);
  ASSERT_GE(viewer, 0);
  ASSERT_EQ(P2P_Write(viewer, 0, "ping", 4), 4);
  // Getting the bytes back proves that the session carried data both ways before the kill.
  EXPECT_EQ(readBytes(viewer, 0, 4), std::vector<char>({'p', 'i', 'n', 'g'}));
  ASSERT_EQ(device.signalAndWait(SIGKILL, 2000), 128 + SIGKILL);
  const auto killed = Clock::now();
  char buf[4];
  int32_t size = 4;
  int32_t rc;
  // Each read that times out means the session still counts as alive. P2P_Read overwrites size, so
  // it is set again every turn, and the time limit keeps a session that never ends from hanging
  // the test.
  do {
    size = 4;
    rc = P2P_Read(viewer, 0, buf, &size, 500);
  } while (rc == P2P_ERROR_TIME_OUT && msSince(killed) < P2P_SESSION_LOST_MS + 2000);
  EXPECT_EQ(rc, P2P_ERROR_SESSION_CLOSED_TIMEOUT);
  EXPECT_LE(msSince(killed), P2P_SESSION_LOST_MS + 1000);
  // The lower bound catches a session given up too early, the upper one a session kept too long.
  EXPECT_GE(msSince(killed), P2P_SESSION_LOST_MS - 1000);
}

// ---- failures to open a session ------------------------------------------------------------

TEST_F(SessionEndTest, UnknownDidIsReportedOfflineQuickly) {
  const auto start = Clock::now();
  EXPECT_EQ(P2P_Connect("NO-SUCH-DEVICE", 1, 0), P2P_ERROR_DEVICE_NOT_ONLINE);
  EXPECT_LT(msSince(start), 1000);
}

TEST_F(SessionEndTest, WrongSecretIsRefused) {
  auto wrong = secret_;
  // Flips a single bit, so the secret has the right length and differs only in value.
  wrong[0] ^= 1;
  const auto start = Clock::now();
  EXPECT_EQ(P2P_Listen_Start(kDid, wrong.data(), 0), P2P_ERROR_AUTH_REFUSED);
  // An unregistered id gives the same code as a wrong secret, so a caller cannot tell the two
  // apart.
  EXPECT_EQ(P2P_Listen_Start("NOT-REGISTERED", secret_.data(), 0), P2P_ERROR_AUTH_REFUSED);
  EXPECT_LT(msSince(start), 3500);
  EXPECT_EQ(P2P_Connect(kDid, 1, 0), P2P_ERROR_DEVICE_NOT_ONLINE);
}

TEST_F(SessionEndTest, ListenerBusyPortGivesSocketError) {
  const int32_t listener = startDevice();
  const uint16_t port = p2p::testing::TestServer::listenerPort(listener);
  // Id and secret are the right ones, which leaves the occupied port as the only reason to fail.
  EXPECT_EQ(P2P_Listen_Start(kDid, secret_.data(), port), P2P_ERROR_SOCKET);
  EXPECT_EQ(P2P_Connect(kDid, 1, port), P2P_ERROR_SOCKET);
}

class ServerProgramTest : public ::testing::TestWithParam<int> {};

TEST_P(ServerProgramTest, ServesSessionsAndEndsCleanlyOnTheSignal) {
  p2p::testing::TestServer secrets;  // only for its secrets file
  const auto secret = secrets.addDevice("VOXA-PROGRAM");
  p2p::testing::ServerProcess server(secrets.secretsFile(), secrets.keyFile());
  ASSERT_NE(server.port(), 0);
  ASSERT_EQ(P2P_Initialize(server.initString().c_str()), 0);
  const int32_t listener = P2P_Listen_Start("VOXA-PROGRAM", secret.data(), 0);
  ASSERT_GE(listener, 0);
  const int32_t viewer = P2P_Connect("VOXA-PROGRAM", 0, 0);  // relayed: the program carries the data
  ASSERT_GE(viewer, 0);
  const int32_t device = P2P_Listen_Accept(listener, 1000);
  ASSERT_GE(device, 0);
  ASSERT_EQ(P2P_Write(device, 1, "frame", 5), 5);
  EXPECT_EQ(readBytes(viewer, 1, 5), std::vector<char>({'f', 'r', 'a', 'm', 'e'}));
  P2P_DeInitialize();
  // Exit code 0 means the program caught the signal and returned by itself; a death by signal
  // would show as 128 plus its number, as with SIGKILL above.
  EXPECT_EQ(server.process().signalAndWait(GetParam(), 3000), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, ServerProgramTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TEST(SessionOpenFailureTest, StoppedServerIsUnreachableWithinItsBound) {
  p2p::testing::TestServer secrets;  // only for its secrets file
  const auto secret = secrets.addDevice("VOXA-STOPPED");
  p2p::testing::ServerProcess server(secrets.secretsFile(), secrets.keyFile());
  ASSERT_NE(server.port(), 0);
  ASSERT_EQ(server.process().signalAndWait(SIGTERM, 3000), 0);  // a clean exit on SIGTERM
  ASSERT_EQ(P2P_Initialize(server.initString().c_str()), 0);
  const auto start = Clock::now();
  // Both calls run at the same time from one start, so each is held to the 3500 ms by itself. The
  // duration is taken inside the task because the result is collected only after P2P_Connect
  // returns.
  auto listen = std::async(std::launch::async, [&] {
    const int32_t rc = P2P_Listen_Start("VOXA-STOPPED", secret.data(), 0);
    return std::make_pair(rc, msSince(start));
  });
  EXPECT_EQ(P2P_Connect("VOXA-STOPPED", 1, 0), P2P_ERROR_SERVER_UNREACHABLE);
  EXPECT_LT(msSince(start), 3500);
  const auto [listenResult, listenMs] = listen.get();
  EXPECT_EQ(listenResult, P2P_ERROR_SERVER_UNREACHABLE);
  EXPECT_LT(listenMs, 3500);
  P2P_DeInitialize();
}

TEST(SessionOpenFailureTest, NoPathWhenNeitherDirectNorRelayComesUp) {
  p2p::testing::TestServerOptions options;
  options.relayEnabled = false;
  p2p::testing::TestServer server(options);
  const auto secret = server.addDevice("VOXA-NOPATH");
  ASSERT_EQ(P2P_Initialize(server.initString().c_str()), 0);
  const int32_t listener = P2P_Listen_Start("VOXA-NOPATH", secret.data(), 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(P2P_Listen_SetRelayOnly(listener, 1), 0);  // no direct path, and the server relays nothing
  const auto start = Clock::now();
  EXPECT_EQ(P2P_Connect("VOXA-NOPATH", 1, 0), P2P_ERROR_NO_PATH);
  EXPECT_LE(msSince(start), P2P_CONNECT_TIMEOUT_MS);
  P2P_DeInitialize();
}

TEST_F(SessionEndTest, StoppedListenerIsOfflineAtOnceWhileItsSessionsGoOn) {
  const int32_t listener = startDevice();
  const Pair p = connectPair(listener);
  ASSERT_GE(p.device, 0);
  const auto start = Clock::now();
  ASSERT_EQ(P2P_Listen_Stop(listener), 0);
  EXPECT_LT(msSince(start), 600);
  EXPECT_EQ(P2P_Connect(kDid, 1, 0), P2P_ERROR_DEVICE_NOT_ONLINE);
  EXPECT_EQ(P2P_Listen_Accept(listener, 10), P2P_ERROR_INVALID_SESSION_HANDLE);
  // The listener handle is invalid by now, yet the session accepted through it still carries data.
  ASSERT_EQ(P2P_Write(p.device, 1, "still", 5), 5);
  EXPECT_EQ(readBytes(p.viewer, 1, 5), std::vector<char>({'s', 't', 'i', 'l', 'l'}));
}

TEST(SessionOpenFailureTest, ASilentFirstServerInTheListIsPassedOver) {
  uint16_t deadPort = 0;
  {
    p2p::testing::TestServer dead;  // gone again: its port no longer answers
    deadPort = dead.port();
  }
  p2p::testing::TestServer live;
  const auto secret = live.addDevice("VOXA-SECOND");
  // The dead address has to come first; with the live one in front the test would pass without any
  // passing over.
  const auto init = p2p::wire::encodeInitString({p2p::net::Address{p2p::net::kLoopback, deadPort},
                                                 p2p::net::Address{p2p::net::kLoopback, live.port()}});
  ASSERT_TRUE(init);
  ASSERT_EQ(P2P_Initialize(init->c_str()), 0);
  const int32_t listener = P2P_Listen_Start("VOXA-SECOND", secret.data(), 0);
  ASSERT_GE(listener, 0);
  const auto start = Clock::now();
  const int32_t viewer = P2P_Connect("VOXA-SECOND", 1, 0);
  EXPECT_GE(viewer, 0);
  EXPECT_LT(msSince(start), 1000);
  EXPECT_GE(P2P_Listen_Accept(listener, 1000), 0);
  P2P_DeInitialize();
}

// Uses no fixture, because the fixture initializes the library. Handle 0 was never given out, yet
// the calls answer NOT_INITIALIZED, so that check comes before the one on the handle.
TEST(SessionOpenFailureTest, EveryCallBeforeInitializeReportsIt) {
  char buf[4];
  int32_t size = 4;
  P2P_SessionInfo info{};
  uint32_t bytes = 0;
  const uint8_t secret[32] = {};
  EXPECT_EQ(P2P_Connect("VOXA-1", 1, 0), P2P_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(P2P_Check(0, &info), P2P_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(P2P_Read(0, 0, buf, &size, 10), P2P_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(P2P_Write(0, 0, buf, 4), P2P_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(P2P_Check_Buffer(0, 0, &bytes), P2P_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(P2P_Close(0), P2P_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(P2P_Listen_Start("VOXA-1", secret, 0), P2P_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(P2P_Listen_Accept(0, 10), P2P_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(P2P_Listen_Stop(0), P2P_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(P2P_DeInitialize(), P2P_ERROR_NOT_INITIALIZED);
  // The version can be asked for without initializing, and its top byte is not zero.
  EXPECT_NE(P2P_GetAPIVersion() >> 24, 0u);
}

}  // namespace
}  // namespace p2ptest
