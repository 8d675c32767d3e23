// Sessions over real UDP sockets on 127.0.0.1: paths, the session record, byte-exact channels.
#include <random>
#include <thread>

#include "net/udp_socket.h"
#include "p2p_test_util.h"

namespace p2ptest {
namespace {

// Runs both ends of a session in one process over loopback UDP and checks the path it takes, the
// record that describes it and the bytes it carries. Tests start the fixture's device listener,
// let connectPair give them the viewer and device handles, then write on one handle and read on
// the other. The path test runs once for each PathCase, and the remaining tests look at timeouts,
// wake-ups, flow control, stray datagrams and bad arguments. A handle stays usable until its own
// side closes it, whatever the peer has done.
class SessionTest : public P2PFixture {};

struct PathCase {
  const char* name;
  bool viewerDirect;  // P2P_Connect's enableDirect
  bool deviceRelayOnly;
  uint8_t expectedMode;
};

// Joins the fixture with the parameter interface, since TestWithParam would bring in a second
// ::testing::Test base.
class SessionPathTest : public SessionTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(SessionPathTest, RecordNamesThePathAndBothChannelsCarryBytesExactly) {
  const PathCase& c = GetParam();
  const int32_t listener = startDevice();
  if (c.deviceRelayOnly) {
    // Set before the viewer connects, because the path is chosen while the session is being set
    // up.
    ASSERT_EQ(P2P_Listen_SetRelayOnly(listener, 1), 0);
  }
  const auto start = Clock::now();
  const Pair p = connectPair(listener, c.viewerDirect);
  ASSERT_GE(p.device, 0);
  P2P_SessionInfo info{};
  ASSERT_EQ(P2P_Check(p.viewer, &info), 0);
  std::printf("[ %s ] connect + check: %lld ms\n", c.name, static_cast<long long>(msSince(start)));

  EXPECT_EQ(info.bytes[P2P_INFO_OFFSET_MODE], c.expectedMode);
  EXPECT_EQ(recordIp(info), 0x7f000001u);
  const uint16_t devicePort = p2p::testing::TestServer::listenerPort(listener);
  // The record names where the viewer's datagrams go: the server's port when relayed, the
  // listener's own port when direct.
  EXPECT_EQ(recordPort(info), c.expectedMode == P2P_MODE_RELAY ? server_.port() : devicePort);

  P2P_SessionInfo deviceInfo{};
  ASSERT_EQ(P2P_Check(p.device, &deviceInfo), 0);
  EXPECT_EQ(deviceInfo.bytes[P2P_INFO_OFFSET_MODE], c.expectedMode);
  if (c.expectedMode == P2P_MODE_RELAY) {
    EXPECT_EQ(recordPort(deviceInfo), server_.port());
  }

  // Channel 1 device -> viewer (video-sized packets), channel 0 both ways.
  const auto video = pattern(600 * 1024, 1);
  const auto control = pattern(3000, 2);
  const auto reply = pattern(777, 3);
  // One thread does all the writing before any reading, so each write has to take its whole
  // payload without waiting for a reader. The three payloads differ, so bytes that turn up on the
  // wrong channel or end do not match.
  ASSERT_EQ(P2P_Write(p.device, 1, video.data(), static_cast<int32_t>(video.size())),
            static_cast<int32_t>(video.size()));
  ASSERT_EQ(P2P_Write(p.device, 0, control.data(), static_cast<int32_t>(control.size())), 3000);
  ASSERT_EQ(P2P_Write(p.viewer, 0, reply.data(), static_cast<int32_t>(reply.size())), 777);
  EXPECT_EQ(readBytes(p.viewer, 1, video.size()), video);
  EXPECT_EQ(readBytes(p.viewer, 0, control.size()), control);
  EXPECT_EQ(readBytes(p.device, 0, reply.size()), reply);

  EXPECT_EQ(P2P_Close(p.viewer), 0);
  // Closing the second end still gives 0 although its peer has already closed.
  EXPECT_EQ(P2P_Close(p.device), 0);
  EXPECT_EQ(P2P_Listen_Stop(listener), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, SessionPathTest,
                         ::testing::Values(PathCase{"direct", true, false, P2P_MODE_DIRECT},
                                           PathCase{"viewer asks relay", false, false, P2P_MODE_RELAY},
                                           PathCase{"device asks relay", true, true, P2P_MODE_RELAY}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           // Test names may hold only letters, digits and underscores, so "viewer
                           // asks relay" becomes "viewer_asks_relay". The cast is needed because
                           // isalnum is undefined for negative char values.
                           for (auto& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

TEST_F(SessionTest, EverySessionTriesDirectAfresh) {
  const int32_t listener = startDevice();
  const Pair relayed = connectPair(listener, false);
  ASSERT_GE(relayed.device, 0);
  // The relayed session is still open on the same listener, so a relay choice remembered for the
  // device would show up here.
  const Pair direct = connectPair(listener, true);
  ASSERT_GE(direct.device, 0);
  P2P_SessionInfo a{}, b{};
  ASSERT_EQ(P2P_Check(relayed.viewer, &a), 0);
  ASSERT_EQ(P2P_Check(direct.viewer, &b), 0);
  EXPECT_EQ(a.bytes[P2P_INFO_OFFSET_MODE], P2P_MODE_RELAY);
  EXPECT_EQ(b.bytes[P2P_INFO_OFFSET_MODE], P2P_MODE_DIRECT);
}

TEST_F(SessionTest, ReadTimesOutWithThePartialCount) {
  const int32_t listener = startDevice();
  const Pair p = connectPair(listener);
  ASSERT_GE(p.device, 0);
  ASSERT_EQ(P2P_Write(p.device, 0, "abc", 3), 3);
  char buf[10] = {};
  int32_t size = 10;
  const auto start = Clock::now();
  EXPECT_EQ(P2P_Read(p.viewer, 0, buf, &size, 300), P2P_ERROR_TIME_OUT);
  // Three of the ten bytes are there from early on, so the read has to wait out its time for the
  // rest. The bound is 10 ms below the limit to allow for timer rounding.
  EXPECT_GE(msSince(start), 290);
  EXPECT_LT(msSince(start), 1000);
  // A timeout does not discard data: size drops from 10 to 3 and those bytes are in the buffer, so
  // a caller must look at size even when the code is an error.
  EXPECT_EQ(size, 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST_F(SessionTest, ReadWakesAsSoonAsDataArrives) {
  const int32_t listener = startDevice();
  const Pair p = connectPair(listener);
  ASSERT_GE(p.device, 0);
  std::thread writer([&] {
    // The delay lets the read start waiting first, so that the arriving data has to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    P2P_Write(p.device, 1, "0123456789", 10);
  });
  char buf[10];
  int32_t size = 10;
  const auto start = Clock::now();
  EXPECT_EQ(P2P_Read(p.viewer, 1, buf, &size, 5000), 0);
  EXPECT_LT(msSince(start), 1000);
  EXPECT_EQ(size, 10);
  // The thread uses p by reference and must end before p goes out of scope; destroying a joinable
  // std::thread would terminate the program.
  writer.join();
}

TEST_F(SessionTest, OneReadLargerThanTheReceiveWindowCompletes) {
  const int32_t listener = startDevice();
  const Pair p = connectPair(listener);
  ASSERT_GE(p.device, 0);
  // 18 << 20 is 18874368 bytes, 2 MiB over the window. The read must take bytes out while more
  // arrive; one that waited for the full amount to be buffered would never finish.
  const auto data = pattern(18 << 20, 4);  // more than the 16 MiB the receiver buffers
  ASSERT_GT(P2P_Write(p.device, 1, data.data(), static_cast<int32_t>(data.size())), 0);
  std::vector<char> got(data.size());
  int32_t size = static_cast<int32_t>(got.size());
  EXPECT_EQ(P2P_Read(p.viewer, 1, got.data(), &size, 20000), 0);
  EXPECT_EQ(size, static_cast<int32_t>(data.size()));
  EXPECT_TRUE(got == data);
}

TEST_F(SessionTest, CheckBufferCountsUnacknowledgedBytesUntilThePeerHasThem) {
  const int32_t listener = startDevice();
  const Pair p = connectPair(listener);
  ASSERT_GE(p.device, 0);
  const auto data = pattern(2 << 20, 9);
  ASSERT_GT(P2P_Write(p.device, 1, data.data(), static_cast<int32_t>(data.size())), 0);
  uint32_t waiting = 0;
  ASSERT_EQ(P2P_Check_Buffer(p.device, 1, &waiting), 0);
  // Asked right after the write of 2097152 bytes and before the viewer reads, so some must still
  // be unacknowledged, and never more than were written.
  EXPECT_GT(waiting, 0u);
  EXPECT_LE(waiting, data.size());
  EXPECT_EQ(readBytes(p.viewer, 1, data.size()), data);
  const auto start = Clock::now();
  // The last acknowledgements may still be on their way when the viewer has read everything, so
  // the count is polled for up to 2 seconds. A failing call also ends the loop and leaves the
  // check below to judge the last count.
  while (P2P_Check_Buffer(p.device, 1, &waiting) == 0 && waiting != 0 && msSince(start) < 2000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(waiting, 0u);
}

TEST_F(SessionTest, StrayDatagramsDoNotDisturbASession) {
  const int32_t listener = startDevice();
  const Pair p = connectPair(listener);
  ASSERT_GE(p.device, 0);
  P2P_SessionInfo info{};
  ASSERT_EQ(P2P_Check(p.viewer, &info), 0);
  // Bytes 12 and 13 hold the viewer's own port, high byte first: 0x9c and 0x41 would give 40001.
  const uint16_t viewerPort = static_cast<uint16_t>((info.bytes[12] << 8) | info.bytes[13]);
  const uint16_t devicePort = p2p::testing::TestServer::listenerPort(listener);
  auto stranger = p2p::net::UdpSocket::open(p2p::net::Address{p2p::net::kLoopback, 0});
  ASSERT_TRUE(stranger);
  // A fixed seed sends the same datagrams on every run, so a failure can be repeated.
  std::mt19937 rng(99);
  for (int i = 0; i < 3000; ++i) {
    // Our own header with every type, random ids and random tails, plus plain noise.
    std::vector<uint8_t> d = {'V', 'X', 1, static_cast<uint8_t>(rng() % 0x30)};
    // Lengths run from 4 to 83 bytes, from a bare header up to one with a 79-byte tail.
    d.resize(4 + rng() % 80);
    for (size_t k = 4; k < d.size(); ++k) d[k] = static_cast<uint8_t>(rng());
    // Every fifth datagram gets a random first byte and so nearly always loses the header mark;
    // the rest keep it and get further into the parser.
    if (i % 5 == 0) d[0] = static_cast<uint8_t>(rng());
    const uint16_t port = i % 2 ? viewerPort : devicePort;
    stranger->sendTo(p2p::net::Address{p2p::net::kLoopback, port}, d.data(), d.size());
  }
  const auto data = pattern(300000, 31);
  ASSERT_GT(P2P_Write(p.device, 1, data.data(), static_cast<int32_t>(data.size())), 0);
  ASSERT_GT(P2P_Write(p.viewer, 0, data.data(), 1000), 0);
  // The session was open during the flood, so exact bytes both ways show that none of the strays
  // ended it or got into a channel.
  EXPECT_EQ(readBytes(p.viewer, 1, data.size()), data);
  EXPECT_EQ(readBytes(p.device, 0, 1000), std::vector<char>(data.begin(), data.begin() + 1000));
  EXPECT_EQ(P2P_Check(p.viewer, &info), 0);
}

TEST_F(SessionTest, InvalidArgumentsAreRefused) {
  const int32_t listener = startDevice();
  const Pair p = connectPair(listener);
  ASSERT_GE(p.device, 0);
  char buf[4];
  int32_t size = 4;
  // Channels count from 0, so P2P_CHANNEL_COUNT is the first number out of range.
  EXPECT_EQ(P2P_Read(p.viewer, P2P_CHANNEL_COUNT, buf, &size, 10), P2P_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(P2P_Read(p.viewer, 0, buf, nullptr, 10), P2P_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(P2P_Write(p.viewer, 0, buf, -1), P2P_ERROR_INVALID_PARAMETER);
  // A length of zero is accepted and writes nothing, while a negative one is refused.
  EXPECT_EQ(P2P_Write(p.viewer, 0, buf, 0), 0);
  EXPECT_EQ(P2P_Check(p.viewer, nullptr), P2P_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(P2P_Read(12345, 0, buf, &size, 10), P2P_ERROR_INVALID_SESSION_HANDLE);
  EXPECT_EQ(P2P_Write(12345, 0, buf, 1), P2P_ERROR_INVALID_SESSION_HANDLE);
  EXPECT_EQ(P2P_Close(12345), P2P_ERROR_INVALID_SESSION_HANDLE);
  EXPECT_EQ(P2P_Connect("lower-case", 1, 0), P2P_ERROR_INVALID_ID);
  EXPECT_EQ(P2P_Connect(nullptr, 1, 0), P2P_ERROR_INVALID_ID);
  // The fixture has already initialized the library, and a second call is refused even with the
  // same string.
  EXPECT_EQ(P2P_Initialize(server_.initString().c_str()), P2P_ERROR_ALREADY_INITIALIZED);
}

}  // namespace
}  // namespace p2ptest
