// Connection set-up on the simulated network: the direct attempt, the relay fallback, NATs and lost
// set-up datagrams, on a virtual clock (no sockets, no sleeps).
#include <gtest/gtest.h>

#include <optional>

#include "sim_setup.h"

namespace p2ptest {
namespace {

struct SetUpCase {
  const char* name;
  bool viewerDirect;
  bool blockDirect;      // datagrams between viewer and device addresses are dropped (a filtering NAT)
  int dropFirstInvites;  // Invites the device does not get
  bool expectRelayed;
  int64_t atMostUs;  // the set-up time it must stay within
};

class SetUpOnSimNet : public SimSetup, public ::testing::WithParamInterface<SetUpCase> {};

TEST_P(SetUpOnSimNet, ConnectsOverTheExpectedPathInTime) {
  const SetUpCase& c = GetParam();
  int invitesDropped = 0;
  net_.tap = [&](const SimNet::Delivery& d) {
    const bool direct = (d.from == viewerAddress() && d.to == deviceAddress()) ||
                        (d.from == deviceAddress() && d.to == viewerAddress());
    if (c.blockDirect && direct) return false;
    p2p::wire::ByteReader r(d.data);
    if (d.to == deviceAddress() && p2p::wire::readHeader(r) == p2p::wire::MsgType::kInvite &&
        invitesDropped < c.dropFirstInvites) {
      ++invitesDropped;
      return false;
    }
    return true;
  };
  auto viewer = net_.addEndpoint(viewerAddress());
  Attempt a = connect(viewer, c.viewerDirect);
  ASSERT_EQ(a.result, 0) << c.name;
  ASSERT_NE(a.device, nullptr);
  EXPECT_EQ(a.viewer->route.relayed, c.expectRelayed) << c.name;
  EXPECT_EQ(a.device->route.relayed, c.expectRelayed) << c.name;
  EXPECT_EQ(a.viewer->route.path, c.expectRelayed ? SimNet::serverAddress() : deviceAddress());
  EXPECT_EQ(a.device->route.path, c.expectRelayed ? SimNet::serverAddress() : viewerAddress());
  EXPECT_LE(a.tookUs, c.atMostUs) << c.name;
  EXPECT_EQ(invitesDropped, c.dropFirstInvites);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetUpOnSimNet,
    ::testing::Values(
        // look-up with address proof (2 round trips) and probe/hello (2 more) at 10 ms one way
        SetUpCase{"direct", true, false, 0, false, 120 * kSimMs},
        SetUpCase{"relay only", false, false, 0, true, 120 * kSimMs},
        // the direct attempt lasts P2P_DIRECT_ATTEMPT_MS, then the relay carries the session
        SetUpCase{"filtered direct path", true, true, 0, true, (P2P_DIRECT_ATTEMPT_MS + 150) * kSimMs},
        // the viewer repeats its look-up every 250 ms and the server its Invite with it
        SetUpCase{"lost invites", true, false, 2, false, 700 * kSimMs}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// NATs in front of either end, and loss: the direct path is found wherever one end's probes can
// get through the other's NAT and the answers come back from an address the viewer can prove;
// otherwise the relay carries the session once the direct attempt is over. Viewer and device each
// sit behind a NAT of their own, 10 ms one way from everyone (20 ms between their NATs' hosts).
struct NatCase {
  std::optional<NatKind> viewerNat;  // nullopt: a public address
  std::optional<NatKind> deviceNat;
  double loss;  // of every datagram on every link
  bool expectDirect;
  int64_t atMostUs;  // the set-up time it must stay within
};

class NatTraversal : public SimSetup, public ::testing::WithParamInterface<NatCase> {
 protected:
  static Address viewerInside() { return simAddress(10, 1, 0, 2, 50000); }
  static Address deviceInside() { return simAddress(10, 2, 0, 2, 40000); }
  static constexpr uint32_t kViewerNatIp = simAddress(192, 0, 2, 201, 0).ip;
  static constexpr uint32_t kDeviceNatIp = simAddress(203, 0, 113, 201, 0).ip;

  void SetUp() override {
    const NatCase& c = GetParam();
    net_.setLoss(c.loss, 20);
    if (c.deviceNat) {
      net_.addNat(*c.deviceNat, deviceInside(), kDeviceNatIp);
      deviceHost_ = deviceInside();
    }
    SimSetup::SetUp();
  }
};

TEST_P(NatTraversal, DirectWhereTheNatsAllowItElseRelayedAfterTheDirectAttempt) {
  const NatCase& c = GetParam();
  const Address viewerAt = c.viewerNat ? viewerInside() : viewerAddress();
  if (c.viewerNat) net_.addNat(*c.viewerNat, viewerInside(), kViewerNatIp);
  auto viewer = net_.addEndpoint(viewerAt);
  Attempt a = connect(viewer);
  ASSERT_EQ(a.result, 0);
  ASSERT_NE(a.device, nullptr);
  EXPECT_EQ(!a.viewer->route.relayed, c.expectDirect);
  EXPECT_EQ(!a.device->route.relayed, c.expectDirect);
  // Each end's path is the other's public side: its NAT's address, or the relay.
  const uint32_t deviceSeenAt = c.deviceNat ? kDeviceNatIp : deviceAddress().ip;
  const uint32_t viewerSeenAt = c.viewerNat ? kViewerNatIp : viewerAddress().ip;
  EXPECT_EQ(a.viewer->route.path.ip, c.expectDirect ? deviceSeenAt : SimNet::serverAddress().ip);
  EXPECT_EQ(a.device->route.path.ip, c.expectDirect ? viewerSeenAt : SimNet::serverAddress().ip);
  // The relay takes over only once the direct attempt is over, and soon after it.
  if (!c.expectDirect) {
    EXPECT_GE(a.tookUs, P2P_DIRECT_ATTEMPT_MS * kSimMs);
  }
  EXPECT_LE(a.tookUs, c.atMostUs);

  // Data flows both ways on the chosen path.
  const std::vector<uint8_t> frame(3000, 0x5a);
  ASSERT_EQ(device_->write(*a.device, 1, frame.data(), 3000), 3000);
  ASSERT_EQ(viewer->write(*a.viewer, 0, frame.data(), 3000), 3000);
  EXPECT_TRUE(net_.runWhile(
      [&] {
        return a.viewer->open.conn->available(1) < frame.size() ||
               a.device->open.conn->available(0) < frame.size();
      },
      3000 * kSimMs));
  EXPECT_EQ(net_.lost > 0, c.loss > 0);
}

// Round trips of 20 ms: look-up and its address proof, probe, Hello; one more where the viewer
// proves a port the server did not name. The relay: the direct attempt, then the Hello through it.
constexpr int64_t kDirectUs = 90 * kSimMs;
constexpr int64_t kProvedUs = 110 * kSimMs;
constexpr int64_t kRelayedUs = (P2P_DIRECT_ATTEMPT_MS + 100) * kSimMs;
// With loss, a lost look-up or its answer costs the 250 ms look-up repeat, a lost Hello 100 ms.
constexpr int64_t kLossyDirectUs = 1000 * kSimMs;
constexpr int64_t kLossyRelayedUs = (P2P_DIRECT_ATTEMPT_MS + 600) * kSimMs;
constexpr auto kNone = std::nullopt;
INSTANTIATE_TEST_SUITE_P(
    Cases, NatTraversal,
    ::testing::Values(NatCase{kNone, kNone, 0, true, kDirectUs},
                      NatCase{NatKind::kFullCone, NatKind::kFullCone, 0, true, kDirectUs},
                      NatCase{NatKind::kAddressRestricted, NatKind::kAddressRestricted, 0, true, kDirectUs},
                      NatCase{NatKind::kPortRestricted, NatKind::kPortRestricted, 0, true, kDirectUs},
                      NatCase{NatKind::kPortRestricted, NatKind::kFullCone, 0, true, kDirectUs},
                      // The viewer's NAT gives the device another port than the server saw: the device opens
                      // there unproven and proves it.
                      NatCase{NatKind::kSymmetric, NatKind::kFullCone, 0, true, kDirectUs},
                      NatCase{NatKind::kSymmetric, NatKind::kAddressRestricted, 0, true, kDirectUs},
                      NatCase{NatKind::kSymmetric, NatKind::kPortRestricted, 0, false, kRelayedUs},
                      // The device's NAT answers the viewer's probes from a port of their own: the viewer
                      // proves it before its Hello goes there.
                      NatCase{kNone, NatKind::kSymmetricOpen, 0, true, kProvedUs},
                      NatCase{NatKind::kAddressRestricted, NatKind::kSymmetricOpen, 0, true, kProvedUs},
                      // ... unless the viewer's NAT lets in only the port it sent to
                      NatCase{NatKind::kPortRestricted, NatKind::kSymmetricOpen, 0, false, kRelayedUs},
                      // A symmetric NAT filters the viewer's probes to the port the server saw, and the
                      // viewer probes only addresses the server named: the relay it is.
                      NatCase{kNone, NatKind::kSymmetric, 0, false, kRelayedUs},
                      NatCase{NatKind::kFullCone, NatKind::kSymmetric, 0, false, kRelayedUs},
                      NatCase{NatKind::kSymmetric, NatKind::kSymmetric, 0, false, kRelayedUs},
                      // 10 % of every datagram lost: repeated look-ups, probes, challenges and Hellos
                      NatCase{NatKind::kPortRestricted, NatKind::kPortRestricted, 0.1, true, kLossyDirectUs},
                      NatCase{NatKind::kSymmetric, NatKind::kFullCone, 0.1, true, kLossyDirectUs},
                      NatCase{NatKind::kSymmetric, NatKind::kSymmetric, 0.1, false,
                              (P2P_DIRECT_ATTEMPT_MS + 600) * kSimMs}),
    [](const auto& info) {
      const NatCase& c = info.param;
      std::string name = std::string(c.viewerNat ? natName(*c.viewerNat) : "public") + "_to_" +
                         (c.deviceNat ? natName(*c.deviceNat) : "public");
      if (c.loss > 0) name += "_loss" + std::to_string(static_cast<int>(c.loss * 100));
      return name;
    });

// A forwarder in the path that the server names instead of the device (as the benchmark's
// impairment proxy, or a NAT that maps each destination to another port): the viewer's Hello
// reaches the device from an address nobody named, so the device opens there unproven and sends
// only its answer and a challenge until the token comes back. The forwarded path is slower than
// the direct one, so the viewer's answers to the device's direct probes overtake its Hello (which
// must start the proof all the same), and a lost challenge or response is repeated on a timer:
// the viewer, which only reads, may say nothing more for 250 ms.
struct ForwardedCase {
  const char* name;
  p2p::wire::MsgType drop;  // the first datagrams of this type are lost
  int dropCount;
  int64_t firstDataWithinUs;  // from the device's first write after accepting
};

class ForwardedPath : public SimSetup, public ::testing::WithParamInterface<ForwardedCase> {
 protected:
  // On top of the two hops: 60 ms one way through the forwarder against 10 ms direct, so a probe
  // the device sends in any 50 ms probe interval is answered ahead of the Hello.
  static constexpr int64_t kForwarderDelayUs = 40 * kSimMs;
  static Address front() { return simAddress(198, 51, 100, 7, 41000); }  // named for the device
  static Address back() { return simAddress(198, 51, 100, 7, 41001); }   // what the device sees
};

TEST_P(ForwardedPath, DataFlowsOnceTheUnnamedAddressProvesItself) {
  const ForwardedCase& c = GetParam();
  net_.server().setDeviceAddressRewrite(deviceAddress(), front());
  net_.addNode(front(), [&](const Address& from, const p2p::wire::Bytes& data, int64_t) {
    if (from == viewerAddress()) net_.send(back(), deviceAddress(), data, kForwarderDelayUs);
    return Outbox{};
  });
  net_.addNode(back(), [&](const Address& from, const p2p::wire::Bytes& data, int64_t) {
    if (from == deviceAddress()) net_.send(front(), viewerAddress(), data, kForwarderDelayUs);
    return Outbox{};
  });
  int dropped = 0;
  net_.tap = [&](const SimNet::Delivery& d) {
    p2p::wire::ByteReader r(d.data);
    if (p2p::wire::readHeader(r) != c.drop || dropped >= c.dropCount) return true;
    ++dropped;
    return false;
  };
  auto viewer = net_.addEndpoint(viewerAddress());
  Attempt a = connect(viewer);
  ASSERT_EQ(a.result, 0);
  ASSERT_NE(a.device, nullptr);
  EXPECT_EQ(a.viewer->route.path, front());
  EXPECT_EQ(a.device->route.path, back());

  const std::vector<uint8_t> frame(1000, 0x5a);
  const int64_t written = net_.now();
  ASSERT_EQ(device_->write(*a.device, 1, frame.data(), static_cast<int32_t>(frame.size())),
            static_cast<int>(frame.size()));
  ASSERT_TRUE(net_.runWhile([&] { return a.viewer->open.conn->available(1) < frame.size(); }, 2000 * kSimMs));
  EXPECT_LE(net_.now() - written, c.firstDataWithinUs) << c.name;
  EXPECT_TRUE(a.device->route.pathProven);
  EXPECT_EQ(dropped, c.dropCount);
}

// The token is back one round trip through the forwarder (120 ms) after the Hello; a repeat
// goes 50 ms after a challenge that was not answered.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardedPath,
    ::testing::Values(ForwardedCase{"nothing lost", p2p::wire::MsgType::kPathChallenge, 0, 140 * kSimMs},
                      ForwardedCase{"challenge lost", p2p::wire::MsgType::kPathChallenge, 1, 190 * kSimMs},
                      ForwardedCase{"response lost", p2p::wire::MsgType::kPathResponse, 1, 190 * kSimMs}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

}  // namespace
}  // namespace p2ptest
