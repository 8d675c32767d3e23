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

}  // namespace
}  // namespace p2ptest
