// The device's side of the TURN hand-over against a viewer that holds the session key and abuses
// it (set-up harness, virtual clock): offers through the server's relay may aim the device's
// probes at any address, so it sends at most a few probes, toward the first address offered
// only, answers an offer that did not come through the relay not at all, and declines when the
// server granted no TURN server.
#include <gtest/gtest.h>

#include "sim_setup.h"
#include "transport/endpoint_limits.h"
#include "transport/turn_path.h"

namespace p2ptest {
namespace {

using p2p::wire::Bytes;
using p2p::wire::MsgType;

// A viewer written by the test: looks the device up, keeps the session key and id it is given,
// and seals what the test wants to send as the viewer of that session.
struct KeyHoldingViewer {
  KeyHoldingViewer(SimNet& net, const Address& self) : net(net), self(self) {
    keys = p2p::wire::newBoxKeyPair();
    net.addNode(self, [this](const Address&, const Bytes& data, int64_t) { return onDatagram(data); });
  }
  void lookUp() { net.send(self, SimNet::serverAddress(), lookup().encode()); }
  Outbox onDatagram(const Bytes& data) {
    const auto reply =
        p2p::wire::LookupReply::decode(data, p2p::transport::serverPublicKey(), keys.secretKey);
    if (reply && reply->status == p2p::wire::LookupStatus::kProveAddress) {
      cookie = reply->cookie;
      return {{SimNet::serverAddress(), lookup().encode()}};
    }
    if (reply && reply->status == p2p::wire::LookupStatus::kFound && !cipher) {
      sessionId = reply->sessionId;
      cipher =
          std::make_unique<p2p::wire::SessionCipher>(reply->sessionKey, p2p::wire::Direction::kFromViewer);
      return {};
    }
    if (cipher && p2p::wire::peekSessionId(data) == sessionId) {
      Bytes body;
      // The type is in the clear header, the body opens under the session key.
      if (data[3] == static_cast<uint8_t>(MsgType::kTurnAnswer) && cipher->open(data, &body))
        answers.push_back(body);
    }
    return {};
  }
  p2p::wire::Lookup lookup() const {
    p2p::wire::Lookup l;
    l.nonce = 4242;
    l.did = kSimDid;
    l.flags = p2p::wire::kFlagRelayOnly;
    l.viewerKey = keys.publicKey;
    l.cookie = cookie;
    return l;
  }
  // An offer of `relayed`, sealed under the session key, sent to `to`.
  void offer(const Address& relayed, const Address& to) {
    Bytes plain;
    p2p::wire::ByteWriter w(plain);
    p2p::wire::writeSessionHeader(w, MsgType::kTurnOffer, sessionId);
    w.raw(p2p::transport::TurnOffer{relayed}.encode());
    net.send(self, to, cipher->seal(plain));
  }

  SimNet& net;
  Address self;
  p2p::wire::BoxKeyPair keys;
  p2p::wire::Cookie cookie{};
  uint64_t sessionId = 0;
  std::unique_ptr<p2p::wire::SessionCipher> cipher;
  std::vector<Bytes> answers;  // the device's answers, opened
};

p2p::server::ServerConfig configGranting(bool grantTurn) {
  auto config = simServerConfig(simSecret());
  if (grantTurn) {
    config.turn.servers = {simAddress(198, 51, 100, 7, 3478)};
    config.turn.secret = "fleet-secret";
  }
  return config;
}

struct HandOverCase {
  const char* name;
  bool grantTurn;
  bool throughRelay;  // the offers go through the server's relay (else straight to the device)
  size_t probesAtFirst;
  size_t answers;  // answers the viewer gets back (accepted or declined)
  bool accepted;
};

class TurnHandOverTest : public SimSetup, public ::testing::WithParamInterface<HandOverCase> {
 protected:
  TurnHandOverTest() : SimSetup(configGranting(GetParam().grantTurn)) {}
};

TEST_P(TurnHandOverTest, OffersAimAFewProbesAtTheFirstAddressOnly) {
  const HandOverCase& c = GetParam();
  const Address first = simAddress(192, 0, 2, 200, 5000);
  const Address second = simAddress(192, 0, 2, 201, 5000);
  size_t atFirst = 0, atSecond = 0;
  net_.addNode(first, [&](const Address&, const Bytes&, int64_t) {
    ++atFirst;
    return Outbox{};
  });
  net_.addNode(second, [&](const Address&, const Bytes&, int64_t) {
    ++atSecond;
    return Outbox{};
  });
  KeyHoldingViewer viewer(net_, viewerAddress(9));
  viewer.lookUp();
  ASSERT_TRUE(net_.runWhile([&] { return !viewer.cipher; }, 1000 * kSimMs));
  net_.runFor(50 * kSimMs);  // the Invite reaches the device

  const Address to = c.throughRelay ? SimNet::serverAddress() : deviceAddress();
  for (int i = 0; i < 40; ++i) {
    viewer.offer(first, to);
    net_.runFor(5 * kSimMs);
  }
  for (int i = 0; i < 40; ++i) {
    viewer.offer(second, to);
    net_.runFor(5 * kSimMs);
  }
  net_.runFor(100 * kSimMs);
  EXPECT_EQ(atFirst, c.probesAtFirst);
  EXPECT_EQ(atSecond, 0u) << "probes followed a second address";
  ASSERT_EQ(viewer.answers.size(), c.answers);
  if (c.answers == 0) return;
  p2p::wire::ByteReader r(viewer.answers.front());
  const auto answer = p2p::transport::TurnAnswer::decode(r);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->accepted, c.accepted);
  if (c.accepted) {
    EXPECT_EQ(answer->devicePublic, deviceAddress());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TurnHandOverTest,
                         ::testing::Values(HandOverCase{"granted", true, true,
                                                        p2p::transport::endpoint_limits::kMaxTurnProbes, 80,
                                                        true},
                                           HandOverCase{"no_grant", false, true, 0, 80, false},
                                           HandOverCase{"not_through_the_relay", true, false, 0, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace p2ptest
