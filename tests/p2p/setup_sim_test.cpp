// Connection set-up on the simulated network: the direct attempt, the relay fallback and lost
// set-up datagrams, on a virtual clock (no sockets, no sleeps).
#include <gtest/gtest.h>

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
  EXPECT_EQ(a.viewer->relayed, c.expectRelayed) << c.name;
  EXPECT_EQ(a.device->relayed, c.expectRelayed) << c.name;
  EXPECT_EQ(a.viewer->path, c.expectRelayed ? SimNet::serverAddress() : deviceAddress());
  EXPECT_EQ(a.device->path, c.expectRelayed ? SimNet::serverAddress() : viewerAddress());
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
  EXPECT_EQ(a.viewer->path, front());
  EXPECT_EQ(a.device->path, back());

  const std::vector<uint8_t> frame(1000, 0x5a);
  const int64_t written = net_.now();
  ASSERT_EQ(device_->write(*a.device, 1, frame.data(), static_cast<int32_t>(frame.size())),
            static_cast<int>(frame.size()));
  ASSERT_TRUE(net_.runWhile([&] { return a.viewer->conn->available(1) < frame.size(); }, 2000 * kSimMs));
  EXPECT_LE(net_.now() - written, c.firstDataWithinUs) << c.name;
  EXPECT_TRUE(a.device->pathProven);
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
