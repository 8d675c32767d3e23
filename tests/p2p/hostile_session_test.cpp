// Attacks on a running session through a proxy that sees the path and can send from it: a
// stranger's or an on-path forger's datagrams of every session type, in the clear or sealed
// under a wrong key, and replays of the session's own datagrams. None may change the session:
// the bytes of both sides arrive exactly, the path stays where it was and the session stays open.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/udp_socket.h"
#include "p2p/testing/impairment_proxy.h"
#include "p2p_test_util.h"
#include "wire/messages.h"
#include "wire/seal.h"

namespace p2ptest {
namespace {

using p2p::wire::Bytes;
using p2p::wire::MsgType;

// kPlain sends the built bodies as they are, kWrongKey seals the same bodies under a random key,
// and kReplay builds nothing but resends captured datagrams of the case's type.
enum class Forgery { kPlain, kWrongKey, kReplay };
// kStranger sends from a UDP socket with a port of its own; kPath sends through the proxy, whose
// port the viewer already holds as its peer's, so the source address gives nothing away.
enum class Source { kStranger, kPath };

struct HostileCase {
  const char* name;
  MsgType type;
  Forgery forgery;
  Source source;
};

// Bodies an attacker would choose: DATA for the next packet numbers, ACKs claiming everything
// with a closed window, and bare set-up and close datagrams.
std::vector<Bytes> forgedPlain(MsgType type, uint64_t id) {
  std::vector<Bytes> out;
  // The id in this header is the session's real one, so a forgery is not turned away merely for
  // naming an unknown session.
  auto header = [&] {
    Bytes d;
    p2p::wire::ByteWriter w(d);
    p2p::wire::writeSessionHeader(w, type, id);
    return d;
  };
  if (type == MsgType::kData) {
    // The forger does not know which packet number comes next, so it covers 0 to 399, one datagram
    // each.
    for (uint64_t pn = 0; pn < 400; ++pn) {
      Bytes d = header();
      p2p::wire::ByteWriter w(d);
      w.u64(pn);
      w.u32(0);
      // Even packet numbers carry 0 and odd ones 1, the same two values the tests pass to
      // P2P_Write and readBytes.
      w.u8(static_cast<uint8_t>(pn % 2));
      // A recognisable run of 100 bytes: if a receiver took it in, the exact comparison with
      // pattern() at the end of the test would fail.
      const std::string evil(100, 'E');
      w.raw(reinterpret_cast<const uint8_t*>(evil.data()), evil.size());
      out.push_back(std::move(d));
    }
  } else if (type == MsgType::kAck) {
    // Claims 1, 8, 15 and so on up to 1996, 286 datagrams in all, so the range is covered without
    // sending every value.
    for (uint64_t cumulative = 1; cumulative < 2000; cumulative += 7) {
      Bytes d = header();
      p2p::wire::ByteWriter w(d);
      w.u64(cumulative);
      w.u8(0);
      w.u32(0);
      w.u32(0);
      w.u32(0);  // window closed
      w.u8(0);
      out.push_back(std::move(d));
    }
  } else {
    for (int i = 0; i < 5; ++i) out.push_back(header());
  }
  return out;
}

class HostileSessionTest : public P2PFixture, public ::testing::WithParamInterface<HostileCase> {};

// Connects a pair through the proxy, records both sides' session info, sends the case's datagrams
// at both ends, then moves fresh data both ways and compares the info again.
TEST_P(HostileSessionTest, ForgedAndReplayedDatagramsChangeNothing) {
  const HostileCase& c = GetParam();
  const int32_t listener = startDevice();
  const uint16_t devicePort = p2p::testing::TestServer::listenerPort(listener);
  p2p::testing::ImpairmentProxy proxy(p2p::net::Address{p2p::net::kLoopback, devicePort}, {}, {}, 7);
  // Capture and routing must both be in place before connectPair: the replay cases need the set-up
  // datagrams (Probe, Hello), and the viewer must be led to the proxy's port instead of the
  // device's own.
  proxy.startCapture();
  ASSERT_TRUE(server_.routeDeviceThrough(listener, proxy.port()));
  const Pair p = connectPair(listener);
  ASSERT_GE(p.device, 0);

  if (c.forgery == Forgery::kReplay) {
    // Something worth replaying: data and acknowledgements both ways.
    const auto warmup = pattern(200000, 5);
    ASSERT_GT(P2P_Write(p.device, 1, warmup.data(), static_cast<int32_t>(warmup.size())), 0);
    ASSERT_GT(P2P_Write(p.viewer, 0, warmup.data(), 5000), 0);
    // Reading the warm-up to its last byte matters beyond the check itself: anything left unread
    // would come first in the later reads and spoil their comparison.
    EXPECT_EQ(readBytes(p.viewer, 1, warmup.size()), warmup);
    EXPECT_EQ(readBytes(p.device, 0, 5000), std::vector<char>(warmup.begin(), warmup.begin() + 5000));
  }
  P2P_SessionInfo viewerBefore{}, deviceBefore{};
  ASSERT_EQ(P2P_Check(p.viewer, &viewerBefore), 0);
  ASSERT_EQ(P2P_Check(p.device, &deviceBefore), 0);
  ASSERT_EQ(recordPort(viewerBefore), proxy.port());  // the session runs through the proxy

  // True selects the datagrams towards the device, false those towards the viewer, as in inject()
  // below. The lists are taken before the attack, so they hold only the session's own traffic.
  const auto toDevice = proxy.captured(true);
  const auto toViewer = proxy.captured(false);
  ASSERT_FALSE(toDevice.empty());
  const auto id = p2p::wire::peekSessionId(toDevice.front());
  ASSERT_TRUE(id);

  // What goes to each side.
  std::vector<Bytes> forDevice, forViewer;
  if (c.forgery == Forgery::kReplay) {
    // The type is the fourth byte of the datagram and can be read without the session key; the
    // size check keeps shorter datagrams from being read past their end.
    auto ofType = [&](const std::vector<std::vector<uint8_t>>& all, std::vector<Bytes>& into) {
      for (const auto& d : all) {
        if (d.size() > 3 && d[3] == static_cast<uint8_t>(c.type)) into.push_back(d);
      }
    };
    ofType(toDevice, forDevice);
    ofType(toViewer, forViewer);
    // A type may have been captured in one direction only, so one filled list is enough. With both
    // empty the case would send nothing and pass without testing anything.
    ASSERT_FALSE(forDevice.empty() && forViewer.empty()) << "nothing of this type to replay";
  } else {
    // Both ends use the same session id, so one set of bodies serves for both directions.
    forDevice = forViewer = forgedPlain(c.type, *id);
    if (c.forgery == Forgery::kWrongKey) {
      for (auto* list : {&forDevice, &forViewer}) {
        // A key of the attacker's own, with the direction each side expects.
        p2p::wire::SessionCipher forger(p2p::wire::randomKey(), list == &forDevice
                                                                    ? p2p::wire::Direction::kFromViewer
                                                                    : p2p::wire::Direction::kFromDevice);
        for (auto& d : *list) d = forger.seal(d);
      }
    }
  }

  auto stranger = p2p::net::UdpSocket::open(p2p::net::Address{p2p::net::kLoopback, 0});
  ASSERT_TRUE(stranger);
  // The port is stored high byte first: bytes 0xC3 and 0x50 give 0xC350, which is 50000.
  const uint16_t viewerPort = static_cast<uint16_t>((viewerBefore.bytes[12] << 8) | viewerBefore.bytes[13]);
  // The second round sends the very same bytes again, so each forgery also arrives as a repeat of
  // itself. The pause after each round gives both ends time to process it before anything is
  // checked.
  for (int round = 0; round < 2; ++round) {
    for (const auto& d : forDevice) {
      if (c.source == Source::kPath) {
        proxy.inject(true, d);
      } else {
        stranger->sendTo(p2p::net::Address{p2p::net::kLoopback, devicePort}, d.data(), d.size());
      }
    }
    for (const auto& d : forViewer) {
      if (c.source == Source::kPath) {
        proxy.inject(false, d);
      } else {
        stranger->sendTo(p2p::net::Address{p2p::net::kLoopback, viewerPort}, d.data(), d.size());
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // The honest session goes on as if nothing had happened.
  const auto data = pattern(300000, 31);
  ASSERT_GT(P2P_Write(p.device, 1, data.data(), static_cast<int32_t>(data.size())), 0);
  ASSERT_GT(P2P_Write(p.viewer, 0, data.data(), 1000), 0);
  EXPECT_EQ(readBytes(p.viewer, 1, data.size()), data);
  EXPECT_EQ(readBytes(p.device, 0, 1000), std::vector<char>(data.begin(), data.begin() + 1000));
  P2P_SessionInfo viewerAfter{}, deviceAfter{};
  ASSERT_EQ(P2P_Check(p.viewer, &viewerAfter), 0);
  ASSERT_EQ(P2P_Check(p.device, &deviceAfter), 0);
  // Each side must still name the same peer port as before; a session that had followed the
  // stranger would show the stranger's port here.
  EXPECT_EQ(recordPort(viewerAfter), recordPort(viewerBefore));
  EXPECT_EQ(recordPort(deviceAfter), recordPort(deviceBefore));
  EXPECT_EQ(viewerAfter.bytes[P2P_INFO_OFFSET_MODE], viewerBefore.bytes[P2P_INFO_OFFSET_MODE]);
}

constexpr MsgType kProbeAck = MsgType::kProbeAck;
constexpr MsgType kHello = MsgType::kHello;
constexpr MsgType kClose = MsgType::kClose;
constexpr MsgType kData = MsgType::kData;
constexpr MsgType kAck = MsgType::kAck;

// The name becomes the test's suffix, so gtest needs it to be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileSessionTest,
    ::testing::Values(HostileCase{"stranger_plain_probeack", kProbeAck, Forgery::kPlain, Source::kStranger},
                      HostileCase{"stranger_plain_hello", kHello, Forgery::kPlain, Source::kStranger},
                      HostileCase{"stranger_plain_close", kClose, Forgery::kPlain, Source::kStranger},
                      HostileCase{"stranger_plain_data", kData, Forgery::kPlain, Source::kStranger},
                      HostileCase{"stranger_plain_ack", kAck, Forgery::kPlain, Source::kStranger},
                      HostileCase{"stranger_sealed_hello", kHello, Forgery::kWrongKey, Source::kStranger},
                      HostileCase{"stranger_sealed_close", kClose, Forgery::kWrongKey, Source::kStranger},
                      HostileCase{"spoofed_plain_probeack", kProbeAck, Forgery::kPlain, Source::kPath},
                      HostileCase{"spoofed_plain_hello", kHello, Forgery::kPlain, Source::kPath},
                      HostileCase{"spoofed_plain_close", kClose, Forgery::kPlain, Source::kPath},
                      HostileCase{"spoofed_plain_data", kData, Forgery::kPlain, Source::kPath},
                      HostileCase{"spoofed_plain_ack", kAck, Forgery::kPlain, Source::kPath},
                      HostileCase{"spoofed_sealed_probeack", kProbeAck, Forgery::kWrongKey, Source::kPath},
                      HostileCase{"spoofed_sealed_close", kClose, Forgery::kWrongKey, Source::kPath},
                      HostileCase{"spoofed_sealed_data", kData, Forgery::kWrongKey, Source::kPath},
                      HostileCase{"spoofed_sealed_ack", kAck, Forgery::kWrongKey, Source::kPath},
                      HostileCase{"replayed_hello_from_stranger", kHello, Forgery::kReplay,
                                  Source::kStranger},
                      HostileCase{"replayed_data_from_stranger", kData, Forgery::kReplay, Source::kStranger},
                      HostileCase{"replayed_probe_on_path", MsgType::kProbe, Forgery::kReplay, Source::kPath},
                      HostileCase{"replayed_hello_on_path", kHello, Forgery::kReplay, Source::kPath},
                      HostileCase{"replayed_data_on_path", kData, Forgery::kReplay, Source::kPath},
                      HostileCase{"replayed_ack_on_path", kAck, Forgery::kReplay, Source::kPath}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- during set-up ------------------------------------------------------------------------

struct SetUpCase {
  const char* name;
  // The type also decides the victim: a Hello is aimed at the device and sealed as from the
  // viewer, while any other type goes to the viewer as from the device.
  MsgType type;
  Forgery forgery;  // kPlain or kWrongKey
  Source source;
};

class HostileSetUpTest : public P2PFixture, public ::testing::WithParamInterface<SetUpCase> {};

// The path to the device is slow (200 ms each way), so forgeries sent as soon as the viewer's
// first probe shows on the path arrive long before the genuine answers.
TEST_P(HostileSetUpTest, ForgeriesDuringSetUpTakeNoPath) {
  const SetUpCase& c = GetParam();
  const int32_t listener = startDevice();
  const uint16_t devicePort = p2p::testing::TestServer::listenerPort(listener);
  p2p::testing::Impairment slow;
  // The delay applies in both directions, so a probe's answer takes at least 400 ms to come back
  // through the proxy.
  slow.delayMs = 200;
  p2p::testing::ImpairmentProxy proxy(p2p::net::Address{p2p::net::kLoopback, devicePort}, slow, slow, 3);
  proxy.startCapture();
  ASSERT_TRUE(server_.routeDeviceThrough(listener, proxy.port()));
  auto stranger = p2p::net::UdpSocket::open(p2p::net::Address{p2p::net::kLoopback, 0});
  ASSERT_TRUE(stranger);
  uint16_t viewerPort = 0;
  {
    // Port 0 lets the system pick a free port, and leaving the block closes the socket again. The
    // attacker thus knows the viewer's port before the viewer exists.
    auto probe = p2p::net::UdpSocket::open(p2p::net::Address{p2p::net::kLoopback, 0});
    viewerPort = probe->localAddress().port;  // free now; the viewer binds it below
  }
  std::atomic<bool> done{false};
  std::thread attacker([&] {
    // Until a datagram towards the device is captured there is no session id to forge with, so the
    // thread polls every 2 ms. The flag also ends this wait if the connect fails before sending
    // anything.
    while (!done) {
      const auto seen = proxy.captured(true);
      if (seen.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      const uint64_t id = p2p::wire::peekSessionId(seen.front()).value_or(0);
      p2p::wire::SessionCipher forger(p2p::wire::randomKey(), c.type == MsgType::kHello
                                                                  ? p2p::wire::Direction::kFromViewer
                                                                  : p2p::wire::Direction::kFromDevice);
      // Twenty rounds with 20 ms pauses last at least 400 ms, as long as the delayed round trip,
      // unless the connect finishes first.
      for (int i = 0; i < 20 && !done; ++i) {
        // Each datagram is a copy because sealing replaces it; every round builds the bodies anew
        // and seals them with the same forger.
        for (Bytes d : forgedPlain(c.type, id)) {
          if (c.forgery == Forgery::kWrongKey) d = forger.seal(d);
          const uint16_t port = c.type == MsgType::kHello ? devicePort : viewerPort;
          if (c.source == Source::kPath) {
            proxy.inject(c.type == MsgType::kHello, d);
          } else {
            stranger->sendTo(p2p::net::Address{p2p::net::kLoopback, port}, d.data(), d.size());
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return;
    }
  });
  const int32_t viewer = P2P_Connect(kDid, 1, viewerPort);
  // Without a connected viewer there is nothing to accept, so the 3 s wait is skipped.
  const int32_t device = viewer >= 0 ? P2P_Listen_Accept(listener, 3000) : -1;
  // The thread is stopped and joined before the first assertion below: a failed ASSERT returns
  // from the test, and destroying a thread that is still joinable would terminate the program.
  done = true;
  attacker.join();
  ASSERT_GE(viewer, 0);
  ASSERT_GE(device, 0);
  P2P_SessionInfo viewerInfo{}, deviceInfo{};
  ASSERT_EQ(P2P_Check(viewer, &viewerInfo), 0);
  ASSERT_EQ(P2P_Check(device, &deviceInfo), 0);
  EXPECT_EQ(recordPort(viewerInfo), proxy.port());
  // Falling back to another mode would fail here too: the forgeries must not cost the viewer its
  // direct path.
  EXPECT_EQ(viewerInfo.bytes[P2P_INFO_OFFSET_MODE], P2P_MODE_DIRECT);
  EXPECT_NE(recordPort(deviceInfo), stranger->localAddress().port);
  const auto data = pattern(100000, 8);
  // The info alone could look right on a dead path, so 100000 bytes must also arrive exactly.
  ASSERT_GT(P2P_Write(device, 1, data.data(), static_cast<int32_t>(data.size())), 0);
  EXPECT_EQ(readBytes(viewer, 1, data.size()), data);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileSetUpTest,
    ::testing::Values(SetUpCase{"stranger_probeack", kProbeAck, Forgery::kPlain, Source::kStranger},
                      SetUpCase{"stranger_sealed_probeack", kProbeAck, Forgery::kWrongKey, Source::kStranger},
                      SetUpCase{"stranger_hello", kHello, Forgery::kPlain, Source::kStranger},
                      SetUpCase{"stranger_sealed_hello", kHello, Forgery::kWrongKey, Source::kStranger}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace p2ptest
