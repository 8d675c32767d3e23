// Sessions that survive an address change (a NAT re-binding, a phone changing networks): the
// path-validation logic on a virtual clock, then live streams over real sockets where the device
// or the viewer re-binds, on a direct and on a relayed session, and attackers who replay or forge
// datagrams from other addresses trying to move the path or the relay's pairing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "fault_hooks.h"
#include "internal_hooks.h"
#include "net/udp_socket.h"
#include "p2p/testing/impairment_proxy.h"
#include "p2p_test_util.h"
#include "transport/path_validator.h"
#include "wire/messages.h"
#include "wire/seal.h"

namespace p2ptest {
namespace {

using p2p::net::Address;
using p2p::transport::kPathProbeBytes;
using p2p::transport::PathValidator;
using p2p::wire::Bytes;
using p2p::wire::MsgType;

// ---- path validation on a virtual clock ----------------------------------------------------

const Address kNew{0x0a000001, 4000};
const Address kOther{0x0a000002, 5000};

struct ValidationCase {
  const char* name;
  // Steps: an authentic datagram (from, bytes, newest) at a time, a response (from, token ok), or
  // the owner's timer at a time (a repeated challenge goes to `from`).
  struct Step {
    enum Kind { kDatagram, kResponse, kTimer } kind;
    Address from;
    size_t bytes = 0;
    bool newest = true;  // datagram: the highest counter so far; response: the right token
    int64_t atUs = 0;
    bool expectChallenge = false;  // datagram, timer: a challenge goes out (to `from`)
    bool expectMove = false;       // response: the path moves to `from`
  };
  std::vector<Step> steps;
};

class PathValidationTest : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(PathValidationTest, MovesOnlyOnTheEchoedTokenFromTheChallengedAddress) {
  PathValidator v;
  std::optional<PathValidator::Token> lastToken;
  int index = 0;
  for (const auto& step : GetParam().steps) {
    SCOPED_TRACE(index++);
    if (step.kind == ValidationCase::Step::kDatagram) {
      const auto challenge = v.onAuthentic(step.from, step.bytes, step.newest, step.atUs);
      EXPECT_EQ(challenge.has_value(), step.expectChallenge);
      if (challenge) {
        EXPECT_EQ(challenge->to, step.from);
        lastToken = challenge->token;
      }
    } else if (step.kind == ValidationCase::Step::kTimer) {
      const auto challenge = v.onTimer(step.atUs);
      EXPECT_EQ(challenge.has_value(), step.expectChallenge);
      EXPECT_EQ(v.nextTimerUs() <= step.atUs, false) << "a due timer left pending";
      if (challenge) {
        EXPECT_EQ(challenge->to, step.from);
        EXPECT_EQ(challenge->token, lastToken);
      }
    } else {
      PathValidator::Token token = lastToken.value_or(PathValidator::Token{});
      if (!step.newest) token[0] ^= 1;
      EXPECT_EQ(v.onResponse(step.from, token), step.expectMove);
    }
  }
}

using S = ValidationCase::Step;
constexpr size_t kData = 1236;
constexpr size_t kKeepAlive = 58;

INSTANTIATE_TEST_SUITE_P(
    Cases, PathValidationTest,
    ::testing::Values(ValidationCase{"ProvenAddressBecomesThePath",
                                     {{S::kDatagram, kNew, kData, true, 0, true},
                                      {S::kResponse, kNew, 0, true, 0, false, true}}},
                      ValidationCase{"LateOrReplayedCounterStartsNothing",
                                     {{S::kDatagram, kNew, kData, false, 0, false}}},
                      ValidationCase{"WrongTokenOrOtherAddressMovesNothing",
                                     {{S::kDatagram, kNew, kData, true, 0, true},
                                      {S::kResponse, kNew, 0, false, 0, false, false},
                                      {S::kResponse, kOther, 0, true, 0, false, false},
                                      {S::kResponse, kNew, 0, true, 0, false, true}}},
                      ValidationCase{"ResponseWithoutChallengeMovesNothing",
                                     {{S::kDatagram, kNew, 10, true, 0, false},
                                      {S::kResponse, kNew, 0, true, 0, false, false}}},
                      // A challenge costs kPathProbeBytes: never more than three times what the address sent.
                      ValidationCase{"AtMostThreeTimesWhatCameFromTheAddress",
                                     {{S::kDatagram, kNew, kPathProbeBytes / 3, true, 0, false},
                                      {S::kDatagram, kNew, 1, false, 1000, true},
                                      {S::kDatagram, kNew, kPathProbeBytes / 3, true, 60'000, false},
                                      {S::kDatagram, kNew, kPathProbeBytes, true, 120'000, true}}},
                      ValidationCase{"RetriesAreSpacedWhileDatagramsKeepComing",
                                     {{S::kDatagram, kNew, kData, true, 0, true},
                                      {S::kDatagram, kNew, kData, true, 10'000, false},
                                      {S::kDatagram, kNew, kKeepAlive, true, 49'000, false},
                                      {S::kDatagram, kNew, kKeepAlive, true, 50'000, true},
                                      {S::kResponse, kNew, 0, true, 0, false, true}}},
                      // A lost challenge or response is repeated without waiting for the peer,
                      // still within three times what came from the address (a 36-byte Hello).
                      ValidationCase{"RepeatsOnATimerWithinTheAllowance",
                                     {{S::kTimer, kNew, 0, true, 0, false},
                                      {S::kDatagram, kNew, 36, true, 0, true},
                                      {S::kTimer, kNew, 0, true, 49'000, false},
                                      {S::kTimer, kNew, 0, true, 50'000, true},
                                      {S::kTimer, kNew, 0, true, 400'000, false},
                                      {S::kDatagram, kNew, kKeepAlive, true, 410'000, true},
                                      {S::kResponse, kNew, 0, true, 0, false, true},
                                      {S::kTimer, kNew, 0, true, 500'000, false}}},
                      ValidationCase{"ANewerAddressReplacesTheCandidate",
                                     {{S::kDatagram, kNew, kData, true, 0, true},
                                      {S::kDatagram, kOther, kData, true, 1000, true},
                                      {S::kResponse, kNew, 0, true, 0, false, false},
                                      {S::kResponse, kOther, 0, true, 0, false, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- live streams through a re-binding ----------------------------------------------------

struct RebindCase {
  const char* name;
  bool deviceMoves;  // else the viewer
  bool relayed;
};

class RebindTest : public P2PFixture, public ::testing::WithParamInterface<RebindCase> {};

constexpr size_t kFrame = 20 * 1024;
constexpr int kFrames = 90;  // 3 s at one frame every 33 ms
constexpr int kRebindAtFrame = 30;

uint16_t localPortOf(int32_t session) {
  P2P_SessionInfo info{};
  if (P2P_Check(session, &info) != 0) return 0;
  return static_cast<uint16_t>((info.bytes[12] << 8) | info.bytes[13]);
}

TEST_P(RebindTest, SessionMovesAndTheStreamGoesOnInOrder) {
  const RebindCase& c = GetParam();
  const int32_t listener = startDevice();
  const Pair p = connectPair(listener, !c.relayed);
  ASSERT_GE(p.device, 0);
  P2P_SessionInfo info{};
  ASSERT_EQ(P2P_Check(p.viewer, &info), 0);
  ASSERT_EQ(info.bytes[P2P_INFO_OFFSET_MODE], c.relayed ? P2P_MODE_RELAY : P2P_MODE_DIRECT);

  const auto stream = pattern(kFrame * kFrames, 21);
  std::vector<char> received(stream.size());
  std::vector<int64_t> arrivalMs(kFrames, -1);
  const auto start = Clock::now();
  std::thread reader([&] {
    for (int f = 0; f < kFrames; ++f) {
      if (readExact(p.viewer, 1, received.data() + f * kFrame, kFrame, 8000) != 0) return;
      arrivalMs[static_cast<size_t>(f)] = msSince(start);
    }
  });
  int failedWrite = 0;
  for (int f = 0; f < kFrames; ++f) {
    if (f == kRebindAtFrame) {
      ASSERT_TRUE(p2p::internal::rebindSocket(c.deviceMoves ? listener : p.viewer));
    }
    const int32_t rc = P2P_Write(p.device, 1, stream.data() + f * kFrame, kFrame);
    if (rc != static_cast<int32_t>(kFrame)) failedWrite = rc;
    std::this_thread::sleep_until(start + std::chrono::milliseconds(33 * (f + 1)));
  }
  reader.join();
  EXPECT_EQ(failedWrite, 0);
  ASSERT_TRUE(std::all_of(arrivalMs.begin(), arrivalMs.end(), [](int64_t t) { return t >= 0; }))
      << "the stream stopped";
  EXPECT_TRUE(received == stream) << "bytes lost or out of order";
  int64_t longestGap = arrivalMs[0];
  for (size_t f = 1; f < arrivalMs.size(); ++f)
    longestGap = std::max(longestGap, arrivalMs[f] - arrivalMs[f - 1]);
  std::printf("[ %s ] longest gap between frames: %lld ms (frames every 33 ms)\n", c.name,
              static_cast<long long>(longestGap));
  // Generous for a loaded machine under sanitizers; the benchmark reports the figure.
  EXPECT_LT(longestGap, 3000);

  // Both sides are still open, and the peer now sends to the moved side's new address.
  P2P_SessionInfo viewerInfo{}, deviceInfo{};
  ASSERT_EQ(P2P_Check(p.viewer, &viewerInfo), 0);
  ASSERT_EQ(P2P_Check(p.device, &deviceInfo), 0);
  if (c.relayed) {
    EXPECT_EQ(recordPort(viewerInfo), server_.port());
    EXPECT_EQ(recordPort(deviceInfo), server_.port());
    EXPECT_EQ(server_.stats().rebinds, 1u);
  } else if (c.deviceMoves) {
    EXPECT_EQ(recordPort(viewerInfo), p2p::testing::TestServer::listenerPort(listener));
  } else {
    EXPECT_EQ(recordPort(deviceInfo), localPortOf(p.viewer));
  }
  // And the way back works too.
  const auto reply = pattern(3000, 22);
  ASSERT_EQ(P2P_Write(p.viewer, 0, reply.data(), static_cast<int32_t>(reply.size())), 3000);
  EXPECT_EQ(readBytes(p.device, 0, reply.size()), reply);
  EXPECT_EQ(P2P_Close(p.viewer), 0);
  EXPECT_EQ(P2P_Close(p.device), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, RebindTest,
                         ::testing::Values(RebindCase{"DeviceDirect", true, false},
                                           RebindCase{"ViewerDirect", false, false},
                                           RebindCase{"DeviceRelayed", true, true},
                                           RebindCase{"ViewerRelayed", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- attackers on other addresses ----------------------------------------------------------

class PathHijackTest : public P2PFixture {
 protected:
  static Bytes garbage(uint64_t id, MsgType type, size_t size) {
    Bytes d;
    p2p::wire::ByteWriter w(d);
    p2p::wire::writeSessionHeader(w, type, id);
    const auto noise = pattern(size, static_cast<uint32_t>(id));
    w.raw(reinterpret_cast<const uint8_t*>(noise.data()), noise.size());
    return d;
  }
  // Everything the attacker's socket got back within `ms`.
  static std::vector<Bytes> drain(p2p::net::UdpSocket& socket, int ms) {
    std::vector<Bytes> got;
    p2p::net::UdpSocket* const sockets[] = {&socket};
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
      if (p2p::net::waitReadable(sockets, 20'000) == 0) continue;
      Bytes buf(2048);
      Address from;
      const int n = socket.recvFrom(buf.data(), buf.size(), &from);
      if (n < 0) continue;
      buf.resize(static_cast<size_t>(n));
      got.push_back(std::move(buf));
    }
    return got;
  }
};

TEST_F(PathHijackTest, ReplaysAndForgeriesFromAnotherAddressNeverMoveADirectPath) {
  const int32_t listener = startDevice();
  const uint16_t devicePort = p2p::testing::TestServer::listenerPort(listener);
  p2p::testing::ImpairmentProxy proxy(Address{p2p::net::kLoopback, devicePort}, {}, {}, 3);
  proxy.startCapture();
  ASSERT_TRUE(server_.routeDeviceThrough(listener, proxy.port()));
  const Pair p = connectPair(listener);
  ASSERT_GE(p.device, 0);
  const auto warmup = pattern(300000, 23);
  ASSERT_GT(P2P_Write(p.device, 1, warmup.data(), static_cast<int32_t>(warmup.size())), 0);
  ASSERT_GT(P2P_Write(p.viewer, 0, warmup.data(), 20000), 0);
  EXPECT_EQ(readBytes(p.viewer, 1, warmup.size()), warmup);
  EXPECT_EQ(readBytes(p.device, 0, 20000), std::vector<char>(warmup.begin(), warmup.begin() + 20000));
  P2P_SessionInfo viewerBefore{}, deviceBefore{};
  ASSERT_EQ(P2P_Check(p.viewer, &viewerBefore), 0);
  ASSERT_EQ(P2P_Check(p.device, &deviceBefore), 0);
  ASSERT_EQ(recordPort(viewerBefore), proxy.port());

  const auto toDevice = proxy.captured(true);
  const auto toViewer = proxy.captured(false);
  ASSERT_FALSE(toDevice.empty());
  ASSERT_FALSE(toViewer.empty());
  const uint64_t id = *p2p::wire::peekSessionId(toDevice.front());
  const Address device{p2p::net::kLoopback, devicePort};
  const Address viewer{p2p::net::kLoopback, localPortOf(p.viewer)};

  auto attacker = p2p::net::UdpSocket::open(Address{p2p::net::kLoopback, 0});
  ASSERT_TRUE(attacker);
  auto sendAll = [&](const std::vector<std::vector<uint8_t>>& datagrams, const Address& to) {
    for (const auto& d : datagrams) attacker->sendTo(to, d.data(), d.size());
  };
  // Every authentic datagram either side sent so far, replayed from the attacker's address (the
  // newest ones carry the highest counters the receivers have seen, but not higher).
  sendAll(toDevice, device);
  sendAll(toViewer, viewer);
  // Forgeries with the session id: in the clear, and sealed under a key of the attacker's own
  // with counters far above anything seen.
  p2p::wire::SessionCipher forger(p2p::wire::randomKey(), p2p::wire::Direction::kFromViewer);
  for (int i = 0; i < 50; ++i) {
    for (MsgType type : {MsgType::kData, MsgType::kPathResponse, MsgType::kPathChallenge}) {
      const Bytes plain = garbage(id, type, 200);
      attacker->sendTo(device, plain.data(), plain.size());
      attacker->sendTo(viewer, plain.data(), plain.size());
      const Bytes sealed = forger.seal(plain);
      attacker->sendTo(device, sealed.data(), sealed.size());
      attacker->sendTo(viewer, sealed.data(), sealed.size());
    }
  }
  // Nothing authentic came from the attacker, so it draws no challenge, nor anything else.
  EXPECT_TRUE(drain(*attacker, 300).empty());

  P2P_SessionInfo viewerAfter{}, deviceAfter{};
  ASSERT_EQ(P2P_Check(p.viewer, &viewerAfter), 0);
  ASSERT_EQ(P2P_Check(p.device, &deviceAfter), 0);
  EXPECT_EQ(recordPort(viewerAfter), recordPort(viewerBefore));
  EXPECT_EQ(recordPort(deviceAfter), recordPort(deviceBefore));
  const auto after = pattern(200000, 24);
  ASSERT_GT(P2P_Write(p.device, 1, after.data(), static_cast<int32_t>(after.size())), 0);
  EXPECT_EQ(readBytes(p.viewer, 1, after.size()), after);
}

TEST_F(PathHijackTest, AnAuthenticDatagramRacedFromAnotherAddressDrawsOnlyAChallenge) {
  // The path toward the viewer is slow, so an observer ahead of the delay can get the device's
  // newest datagrams to the viewer first, from its own address.
  const int32_t listener = startDevice();
  const uint16_t devicePort = p2p::testing::TestServer::listenerPort(listener);
  p2p::testing::Impairment slow;
  slow.delayMs = 150;
  p2p::testing::ImpairmentProxy proxy(Address{p2p::net::kLoopback, devicePort}, {}, slow, 5);
  ASSERT_TRUE(server_.routeDeviceThrough(listener, proxy.port()));
  const Pair p = connectPair(listener);
  ASSERT_GE(p.device, 0);
  const Address viewer{p2p::net::kLoopback, localPortOf(p.viewer)};
  auto attacker = p2p::net::UdpSocket::open(Address{p2p::net::kLoopback, 0});
  ASSERT_TRUE(attacker);
  // The device sees the viewer at the proxy's address, which the server did not name: its data
  // flows once that address has answered the device's challenge. Only then does the capture
  // start, so no set-up challenge of the device is among what gets raced.
  const auto warmUp = pattern(1000, 27);
  ASSERT_GT(P2P_Write(p.device, 1, warmUp.data(), static_cast<int32_t>(warmUp.size())), 0);
  ASSERT_EQ(readBytes(p.viewer, 1, warmUp.size()), warmUp);

  proxy.startCapture();
  const auto stream = pattern(400000, 28);
  std::thread writer([&] {
    for (size_t offset = 0; offset < stream.size(); offset += 20000) {
      P2P_Write(p.device, 1, stream.data() + offset, 20000);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  size_t raced = 0, racedBytes = 0;
  size_t challenges = 0, challengeBytes = 0;
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto seen = proxy.arrived(false);
    for (size_t i = raced; i < seen.size(); ++i) {
      attacker->sendTo(viewer, seen[i].data(), seen[i].size());
      racedBytes += seen[i].size();
    }
    raced = seen.size();
    for (const auto& d : drain(*attacker, 1)) {
      EXPECT_EQ(d[3], static_cast<uint8_t>(MsgType::kPathChallenge));
      ++challenges;
      challengeBytes += d.size();
    }
  }
  writer.join();
  EXPECT_EQ(readBytes(p.viewer, 1, stream.size()), stream);
  for (const auto& d : drain(*attacker, 100)) {
    ++challenges;
    challengeBytes += d.size();
  }
  ASSERT_GT(raced, 0u);
  // The viewer asked the attacker's address to prove itself, within the amplification limit...
  EXPECT_GT(challenges, 0u);
  EXPECT_LE(challengeBytes, 3 * racedBytes);
  // ...and, unanswered, kept sending to the path it had.
  P2P_SessionInfo info{};
  ASSERT_EQ(P2P_Check(p.viewer, &info), 0);
  EXPECT_EQ(recordPort(info), proxy.port());
  const auto back = pattern(5000, 29);
  ASSERT_GT(P2P_Write(p.viewer, 0, back.data(), static_cast<int32_t>(back.size())), 0);
  EXPECT_EQ(readBytes(p.device, 0, back.size()), back);
}

TEST_F(PathHijackTest, ARelayPairingMovesOnlyForTheSessionKeyFromTheChallengedAddress) {
  // A proxy in front of the server lets the test see the session id on the relay's leg.
  p2p::testing::ImpairmentProxy proxy(Address{p2p::net::kLoopback, server_.port()}, {}, {}, 4);
  proxy.startCapture();
  P2P_DeInitialize();
  ASSERT_EQ(P2P_Initialize(p2p::testing::initStringForLocalPort(proxy.port()).c_str()), 0);
  const int32_t listener = startDevice();
  const Pair p = connectPair(listener, false);
  ASSERT_GE(p.device, 0);
  const auto warmup = pattern(100000, 25);
  ASSERT_GT(P2P_Write(p.device, 1, warmup.data(), static_cast<int32_t>(warmup.size())), 0);
  EXPECT_EQ(readBytes(p.viewer, 1, warmup.size()), warmup);
  std::optional<uint64_t> id;
  for (const auto& d : proxy.captured(true)) {
    if (!id) id = p2p::wire::peekSessionId(d);
  }
  ASSERT_TRUE(id);
  const auto captured = proxy.captured(true);

  auto attacker = p2p::net::UdpSocket::open(Address{p2p::net::kLoopback, 0});
  ASSERT_TRUE(attacker);
  const Address relay{p2p::net::kLoopback, server_.port()};
  // Replayed session datagrams and garbage with the id draw challenges to the attacker; its
  // answers (under a wrong key, or a cookie replayed to the other address) are refused.
  for (const auto& d : captured) {
    if (p2p::wire::peekSessionId(d)) attacker->sendTo(relay, d.data(), d.size());
  }
  const Bytes junk = garbage(*id, MsgType::kData, 100);
  attacker->sendTo(relay, junk.data(), junk.size());
  const auto answers = drain(*attacker, 300);
  ASSERT_FALSE(answers.empty());
  int refusedExpected = 0;
  for (const auto& a : answers) {
    p2p::wire::ByteReader r(a);
    ASSERT_EQ(p2p::wire::readHeader(r), MsgType::kRelayChallenge);
    const auto challenge = p2p::wire::RelayChallenge::decode(r);
    ASSERT_TRUE(challenge);
    EXPECT_EQ(challenge->sessionId, *id);
    p2p::wire::RelayRebind rebind{*id, 1, challenge->cookie};
    const Bytes forged = rebind.encodeSigned(p2p::wire::randomKey());
    attacker->sendTo(relay, forged.data(), forged.size());
    ++refusedExpected;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server_.stats().rebinds, 0u);
  EXPECT_EQ(server_.stats().rebindsRefused, static_cast<uint64_t>(refusedExpected));
  // The pairing still joins the two real ends.
  const auto after = pattern(100000, 26);
  ASSERT_GT(P2P_Write(p.device, 1, after.data(), static_cast<int32_t>(after.size())), 0);
  EXPECT_EQ(readBytes(p.viewer, 1, after.size()), after);
  const auto back = pattern(5000, 27);
  ASSERT_GT(P2P_Write(p.viewer, 0, back.data(), static_cast<int32_t>(back.size())), 0);
  EXPECT_EQ(readBytes(p.device, 0, back.size()), back);
}

}  // namespace
}  // namespace p2ptest
