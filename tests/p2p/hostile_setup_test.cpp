// Hostile cases at connection set-up, driven through the server's handleDatagram and simulated
// endpoints on a virtual clock: look-up floods, replays of a closed session, copies of set-up
// datagrams raced from a third address, forged registrations, and what strangers learn.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim_setup.h"
#include "transport/server_key.h"

namespace p2ptest {
namespace {

using p2p::wire::MsgType;

MsgType typeOf(const p2p::wire::Bytes& data) {
  p2p::wire::ByteReader r(data);
  return p2p::wire::readHeader(r).value_or(MsgType{0});
}

Address attacker(uint8_t n) { return simAddress(100, 64, n, 7, 6000); }

// ---- look-up floods: the device stays reachable ---------------------------------------------

struct FloodCase {
  const char* name;
  int floodingAddresses;
  double lookupsPerSecond;  // per address; the server's limit is 5 per second
  bool followUp;            // each pairing answered with one authentic probe to the device
};

class LookupFlood : public SimSetup, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(LookupFlood, GenuineViewerStillConnects) {
  const FloodCase& c = GetParam();
  std::vector<std::unique_ptr<LookupFlooder>> flooders;
  std::vector<int64_t> nextLookupUs;
  for (int i = 0; i < c.floodingAddresses; ++i) {
    flooders.push_back(
        std::make_unique<LookupFlooder>(net_, attacker(static_cast<uint8_t>(i + 1)), kSimDid, c.followUp));
    nextLookupUs.push_back(net_.now());
  }
  const auto interval = static_cast<int64_t>(1e6 / c.lookupsPerSecond);
  auto flood = [&] {
    for (size_t i = 0; i < flooders.size(); ++i) {
      while (nextLookupUs[i] <= net_.now()) {
        flooders[i]->lookup();
        nextLookupUs[i] += interval;
      }
    }
  };
  auto viewer = net_.addEndpoint(viewerAddress());
  int attempts = 0, connected = 0;
  const int64_t end = net_.now() + 40'000 * kSimMs;
  while (net_.now() < end) {
    // let the flood run a while, then try a connect while it goes on
    for (int64_t until = net_.now() + 1500 * kSimMs; net_.now() < until;) {
      flood();
      net_.runFor(10 * kSimMs);
    }
    ++attempts;
    Attempt a;
    a.viewer = viewer->beginConnect(kSimDid, true, net_.now());
    while (a.viewer->connectResult == 1) {
      flood();
      net_.runFor(10 * kSimMs);
    }
    a.device = device_->popAccepted();
    if (a.viewer->connectResult == 0 && a.device) ++connected;
    forget(viewer, a);
  }
  EXPECT_EQ(connected, attempts) << c.name << ": " << connected << " of " << attempts << " connects";
  EXPECT_GT(net_.server().stats().pairings, static_cast<uint64_t>(attempts) * 4);  // the flood did get in
}

INSTANTIATE_TEST_SUITE_P(Cases, LookupFlood,
                         ::testing::Values(FloodCase{"two_addresses_below_the_limit", 2, 4.5, false},
                                           FloodCase{"two_addresses_at_the_limit", 2, 5, false},
                                           FloodCase{"eight_addresses_at_the_limit", 8, 5, false},
                                           FloodCase{"two_addresses_following_up", 2, 5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a closed session cannot be replayed into a new one -------------------------------------

struct ReplayCase {
  const char* name;
  int64_t replayAfterCloseUs;
  int floodRounds;  // rounds of 80 look-ups from four addresses (11 s apart) before the replay
};

class ClosedSessionReplay : public SimSetup, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(ClosedSessionReplay, DeviceOpensNothingAgain) {
  const ReplayCase& c = GetParam();
  // An observer on the viewer's path keeps the viewer's last look-up and first relayed Hello.
  p2p::wire::Bytes lookup, hello;
  net_.tap = [&](const SimNet::Delivery& d) {
    if (d.from == viewerAddress() && typeOf(d.data) == MsgType::kLookup) lookup = d.data;
    if (d.from == viewerAddress() && typeOf(d.data) == MsgType::kHello && hello.empty()) hello = d.data;
    return true;
  };
  auto viewer = net_.addEndpoint(viewerAddress());
  Attempt a = connect(viewer, false);  // relayed: the relay keeps the pairing while it carries
  ASSERT_EQ(a.result, 0);
  ASSERT_NE(a.device, nullptr);
  ASSERT_FALSE(lookup.empty());
  ASSERT_FALSE(hello.empty());
  const uint64_t id = a.viewer->id;
  net_.runFor(500 * kSimMs);
  forget(viewer, a);
  const int64_t closedUs = net_.now();
  net_.tap = nullptr;

  std::vector<std::unique_ptr<LookupFlooder>> flooders;
  for (uint8_t i = 1; i <= 4; ++i)
    flooders.push_back(std::make_unique<LookupFlooder>(net_, attacker(i), kSimDid));
  for (int round = 0; round < c.floodRounds; ++round) {
    for (int n = 0; n < 20; ++n)
      for (auto& f : flooders) f->lookup();
    net_.runFor(11'000 * kSimMs);
  }
  net_.runUntil(std::max(net_.now(), closedUs + c.replayAfterCloseUs));

  // The replayed look-up (its cookie renewed if the server asks: the observer sees the proof).
  const size_t before = net_.delivered.size();
  net_.tap = [&](const SimNet::Delivery& d) {
    if (d.to == viewerAddress() && typeOf(d.data) == MsgType::kLookupReply) {
      const auto proof = p2p::wire::LookupReply::decode(d.data, {}, {});
      if (proof && proof->status == p2p::wire::LookupStatus::kProveAddress) {
        p2p::wire::ByteReader r(lookup);
        p2p::wire::readHeader(r);
        auto again = p2p::wire::Lookup::decode(r);
        again->cookie = proof->cookie;
        net_.send(viewerAddress(), SimNet::serverAddress(), again->encode());
      }
    }
    return true;
  };
  net_.send(viewerAddress(), SimNet::serverAddress(), lookup);
  net_.runFor(300 * kSimMs);
  // Then the captured Hello, through the relay from the viewer's address, later directly from another.
  net_.send(viewerAddress(), SimNet::serverAddress(), hello);
  net_.runFor(100 * kSimMs);
  net_.send(attacker(9), deviceAddress(), hello);
  net_.runFor(300 * kSimMs);

  EXPECT_EQ(device_->popAccepted(), nullptr) << c.name;
  const bool answered = std::any_of(net_.delivered.begin() + static_cast<std::ptrdiff_t>(before),
                                    net_.delivered.end(), [&](const SimNet::Delivery& d) {
                                      return d.from == deviceAddress() &&
                                             p2p::wire::peekSessionId(d.data) == std::optional<uint64_t>(id);
                                    });
  std::string seen;  // what happened after the replay, for the failure message
  for (auto d = net_.delivered.begin() + static_cast<std::ptrdiff_t>(before); d != net_.delivered.end(); ++d)
    seen += " " + d->from.toString() + ">" + d->to.toString() + ":" + std::to_string(int(typeOf(d->data)));
  EXPECT_FALSE(answered) << c.name << ": the device spoke for the closed session again;" << seen;
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosedSessionReplay,
                         ::testing::Values(ReplayCase{"at_once", 1000 * kSimMs, 0},
                                           ReplayCase{"after_the_invite_memory_was_flooded", 0, 5},
                                           ReplayCase{"late_without_flood", 40'000 * kSimMs, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a copy of a set-up datagram raced from a third address ----------------------------------

struct RaceCase {
  const char* name;
  MsgType type;  // the first direct datagram of this type is copied
  Address genuineFrom;
};

class SetUpCopyRace : public SimSetup, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(SetUpCopyRace, PathStaysWithTheGenuinePeer) {
  const RaceCase& c = GetParam();
  const Address spoofed = attacker(3);
  const Address target = c.genuineFrom == viewerAddress() ? deviceAddress() : viewerAddress();
  bool raced = false;
  net_.tap = [&](const SimNet::Delivery& d) {
    if (raced || !(d.from == c.genuineFrom) || !(d.to == target) || typeOf(d.data) != c.type) return true;
    raced = true;
    // The copy arrives first; the original right after it (and is then a replay).
    net_.send(spoofed, target, d.data, 1 * kSimMs - 10 * kSimMs);
    net_.send(d.from, target, d.data, 2 * kSimMs - 10 * kSimMs);
    return false;
  };
  auto viewer = net_.addEndpoint(viewerAddress());
  // Both applications write as soon as they have their session (a camera sends its login
  // challenge at once): nothing of it may go to the third address.
  static const uint8_t data[4000] = {};
  Attempt a;
  a.viewer = viewer->beginConnect(kSimDid, true, net_.now());
  const int64_t end = net_.now() + P2P_CONNECT_TIMEOUT_MS * kSimMs;
  while (a.viewer->connectResult == 1 && net_.now() < end) {
    net_.runFor(kSimMs);
    if (!a.device && (a.device = device_->popAccepted())) a.device->open.conn->write(0, data, sizeof data);
  }
  ASSERT_TRUE(raced) << c.name;
  ASSERT_EQ(a.viewer->connectResult, 0) << c.name;
  ASSERT_NE(a.device, nullptr);
  a.viewer->open.conn->write(1, data, sizeof data);
  net_.runFor(500 * kSimMs);
  EXPECT_EQ(a.viewer->route.path, deviceAddress()) << c.name;
  EXPECT_EQ(a.device->route.path, viewerAddress()) << c.name;
  EXPECT_FALSE(a.viewer->route.relayed) << c.name;
  size_t fromSpoofed = 0;
  for (const auto& d : net_.delivered)
    if (d.from == spoofed) fromSpoofed += d.data.size();
  EXPECT_LE(net_.bytesArrivedAt(spoofed), 3 * fromSpoofed) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, SetUpCopyRace,
                         ::testing::Values(RaceCase{"viewer_hello", MsgType::kHello, viewerAddress()},
                                           RaceCase{"device_probe_ack", MsgType::kProbeAck, deviceAddress()}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the viewer's first ProbeAck from an address the server did not name ------------------

// The device's NAT may map each destination to a port of its own: its answers to the viewer's
// probes then come from an address the server did not name. The viewer takes such an address as
// a path change: it sends a challenge there and nothing else (within three times what came from
// there) until the token comes back, and only then its Hello. A copy of the first ProbeAck raced
// from a third address draws only challenges, and the session stays with the genuine device.
struct UnnamedAckCase {
  const char* name;
  bool deviceAnswersFromElsewhere;  // the device's datagrams to the viewer leave from deviceAlt()
  bool spoofedCopy;                 // a copy of the first ProbeAck arrives first from a third address
};

class UnnamedProbeAck : public SimSetup, public ::testing::WithParamInterface<UnnamedAckCase> {
 protected:
  static Address deviceAlt() { return simAddress(203, 0, 113, 10, 40999); }
};

TEST_P(UnnamedProbeAck, ProvenBeforeTheHelloGoesThere) {
  const UnnamedAckCase& c = GetParam();
  const Address spoofed = attacker(4);
  // The second mapping of the device's NAT: what reaches it is let in to the device.
  net_.addNode(deviceAlt(), [&](const Address& from, const p2p::wire::Bytes& data, int64_t) {
    net_.send(from, deviceAddress(), data, -10 * kSimMs);
    return Outbox{};
  });
  bool raced = false;
  net_.tap = [&](const SimNet::Delivery& d) {
    if (c.deviceAnswersFromElsewhere && d.from == deviceAddress() && d.to == viewerAddress()) {
      net_.send(deviceAlt(), viewerAddress(), d.data, -10 * kSimMs);
      return false;
    }
    if (c.spoofedCopy && !raced && d.to == viewerAddress() && !(d.from == SimNet::serverAddress()) &&
        typeOf(d.data) == MsgType::kProbeAck) {
      raced = true;
      net_.send(spoofed, viewerAddress(), d.data, 1 * kSimMs - 10 * kSimMs);
      net_.send(d.from, viewerAddress(), d.data, 2 * kSimMs - 10 * kSimMs);
      return false;
    }
    return true;
  };
  auto viewer = net_.addEndpoint(viewerAddress());
  Attempt a = connect(viewer);
  ASSERT_EQ(a.result, 0) << c.name;
  ASSERT_NE(a.device, nullptr) << c.name;
  EXPECT_EQ(raced, c.spoofedCopy) << c.name;
  EXPECT_FALSE(a.viewer->route.relayed) << c.name << ": the direct path was not found";
  EXPECT_EQ(a.viewer->route.path, c.deviceAnswersFromElsewhere ? deviceAlt() : deviceAddress()) << c.name;
  EXPECT_EQ(a.device->route.path, viewerAddress()) << c.name;
  EXPECT_LT(a.tookUs, 300 * kSimMs) << c.name;
  net_.runFor(500 * kSimMs);
  size_t fromSpoofed = 0;
  for (const auto& d : net_.delivered) {
    if (d.from == spoofed) fromSpoofed += d.data.size();
    if (d.to == spoofed) {
      EXPECT_EQ(typeOf(d.data), MsgType::kPathChallenge) << c.name;
    }
  }
  EXPECT_LE(net_.bytesArrivedAt(spoofed), 3 * fromSpoofed) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, UnnamedProbeAck,
                         ::testing::Values(UnnamedAckCase{"named_with_a_spoofed_copy", false, true},
                                           UnnamedAckCase{"device_answers_from_another_port", true, false},
                                           UnnamedAckCase{"another_port_and_a_spoofed_copy", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- registrations: no reflection, no vouching for a forger ---------------------------------

struct RegisterCase {
  const char* name;
  bool cookieForAnotherAddress;
  bool wrongSecret;
  bool replay;
  int64_t ageUs;  // how old the cookie is when the registration arrives
};

class RegisterAnswers : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(RegisterAnswers, OnlyAFreshCookieIsAnsweredAndOnlyAVerifiedOneSigned) {
  const RegisterCase& c = GetParam();
  SimNet net(simServerConfig(simSecret()));
  auto& server = net.server();
  const Address device = deviceAddress();
  const Address victim = simAddress(192, 0, 2, 99, 7000);
  int64_t now = net.now();
  const auto reg = registerInSim(net, device, now);
  ASSERT_TRUE(reg);
  p2p::wire::Secret secret = simSecret();
  if (c.wrongSecret) secret[0] ^= 1;
  const auto datagram = reg->encodeSigned(secret);
  const Address from = c.cookieForAnotherAddress ? victim : device;
  now += c.ageUs;
  auto out = server.handleDatagram(from, datagram, now);
  if (c.replay) {
    ASSERT_EQ(out.size(), 1u);
    out = server.handleDatagram(from, datagram, now + 10 * kSimMs);
  }
  const bool shouldAnswer = !c.cookieForAnotherAddress && !c.replay && c.ageUs < 10'000 * kSimMs;
  ASSERT_EQ(out.size(), shouldAnswer ? 1u : 0u) << c.name;
  if (!shouldAnswer) return;
  p2p::wire::ByteReader ar(out[0].second);
  p2p::wire::readHeader(ar);
  const auto ack = p2p::wire::RegAck::decode(ar);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->status == p2p::wire::RegStatus::kAccepted, !c.wrongSecret) << c.name;
  // Signed under the DID's secret only when the registration proved it.
  EXPECT_EQ(p2p::wire::RegAck::verify(out[0].second, simSecret()), !c.wrongSecret) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, RegisterAnswers,
                         ::testing::Values(RegisterCase{"genuine", false, false, false, 0},
                                           RegisterCase{"wrong_mac", false, true, false, 0},
                                           RegisterCase{"cookie_of_another_address", true, false, false, 0},
                                           RegisterCase{"replayed", false, false, true, 0},
                                           RegisterCase{"stale_cookie", false, false, false,
                                                        25'000 * kSimMs}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RegisterAnswersFlood, RegistrationsCountAgainstTheSourceLimit) {
  SimNet net(simServerConfig(simSecret()));
  const Address device = deviceAddress();
  auto answered = registerInSim(net, device, net.now());
  ASSERT_TRUE(answered);
  p2p::wire::Register& reg = *answered;
  p2p::wire::Secret wrong = simSecret();
  wrong[1] ^= 1;
  size_t answers = 0;
  for (int i = 0; i < 1000; ++i) {
    reg.local.port = static_cast<uint16_t>(i);  // each one different, each one checked
    answers += net.server().handleDatagram(device, reg.encodeSigned(wrong), net.now() + i).size();
  }
  const p2p::server::ServerConfig defaults;
  EXPECT_LE(answers, static_cast<size_t>(defaults.regRequestBurst))
      << "forged registrations each drew an answer";
}

// ---- what a stranger who knows the DID learns, and the log ----------------------------------

struct PrivacyCase {
  const char* name;
  Address viewer;
  bool localsShown;
};

class StrangerPrivacy : public ::testing::TestWithParam<PrivacyCase> {};

TEST_P(StrangerPrivacy, LanAddressesOnlyBehindTheSamePublicAddress) {
  const PrivacyCase& c = GetParam();
  SimNet net(simServerConfig(simSecret()));
  auto& server = net.server();
  const Address device = deviceAddress();
  const Address deviceLan = simAddress(10, 1, 2, 3, 40000);
  int64_t now = net.now();
  auto reg = registerInSim(net, device, now);
  ASSERT_TRUE(reg);
  reg->local = deviceLan;
  ASSERT_EQ(server.handleDatagram(device, reg->encodeSigned(simSecret()), now).size(), 1u);

  const auto keys = p2p::wire::newBoxKeyPair();
  p2p::wire::Lookup lookup;
  lookup.nonce = 77;
  lookup.did = kSimDid;
  lookup.local = simAddress(10, 9, 9, 9, 50000);
  lookup.viewerKey = keys.publicKey;
  const auto proof = server.handleDatagram(c.viewer, lookup.encode(), now);
  ASSERT_EQ(proof.size(), 1u);
  lookup.cookie = p2p::wire::LookupReply::decode(proof[0].second, {}, {})->cookie;
  const auto answers = server.handleDatagram(c.viewer, lookup.encode(), now + kSimMs);
  ASSERT_EQ(answers.size(), 2u);
  std::optional<p2p::wire::LookupReply> reply;
  std::optional<p2p::wire::Invite> invite;
  for (const auto& [to, data] : answers) {
    if (to == c.viewer)
      reply = p2p::wire::LookupReply::decode(data, p2p::transport::serverPublicKey(), keys.secretKey);
    if (to == device) invite = p2p::wire::Invite::decode(data, p2p::wire::deriveInviteKey(simSecret()));
  }
  ASSERT_TRUE(reply);
  ASSERT_TRUE(invite);
  EXPECT_EQ(reply->devicePublic, device);
  EXPECT_EQ(reply->deviceLocal.isSet(), c.localsShown) << c.name;
  EXPECT_EQ(invite->viewerLocal.isSet(), c.localsShown) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, StrangerPrivacy,
                         ::testing::Values(PrivacyCase{"elsewhere", simAddress(192, 0, 2, 50, 50000), false},
                                           PrivacyCase{"same_public_address",
                                                       simAddress(203, 0, 113, 10, 50001), true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimSetup, StrangersLookupsNeitherFillTheLogNorHideRegistrations) {
  std::vector<std::unique_ptr<LookupFlooder>> flooders;
  for (uint8_t i = 1; i <= 8; ++i)
    flooders.push_back(std::make_unique<LookupFlooder>(net_, attacker(i), kSimDid));
  for (int round = 0; round < 3; ++round) {
    for (int n = 0; n < 20; ++n)
      for (auto& f : flooders) f->lookup();
    net_.runFor(2000 * kSimMs);
  }
  ASSERT_GE(net_.server().stats().pairings, 60u);
  // The device moves: that event must still be in the log.
  const Address moved = simAddress(203, 0, 113, 11, 40000);
  auto device2 = net_.addEndpoint(moved);
  device2->beginListening(kSimDid, simSecret(), net_.now());
  ASSERT_TRUE(net_.runWhile([&] { return !device2->listenAccepted(); }, 3000 * kSimMs));
  const std::string wanted = "registered " + std::string(kSimDid) + " at " + moved.toString();
  EXPECT_NE(std::find(net_.log.begin(), net_.log.end(), wanted), net_.log.end())
      << "the registration was crowded out";
  size_t strangerLines = 0;
  for (const auto& line : net_.log) {
    for (uint8_t i = 1; i <= 8; ++i) EXPECT_EQ(line.find(attacker(i).toString()), std::string::npos) << line;
    if (line.find("pairing") != std::string::npos) ++strangerLines;
  }
  EXPECT_LE(strangerLines, 16u) << "eight sources took more than their share of the log";
}

}  // namespace
}  // namespace p2ptest

namespace p2ptest {
namespace {

// The server's cap on all pairings. When it is full, the oldest pairing the relay has not carried
// both ways gives way, so look-ups nobody follows up push out only each other (a direct session
// no longer needs its pairing); pairings the relay carries are never cut, and then the newest
// look-up is refused.
struct TotalCapCase {
  const char* name;
  bool firstTwoRelayed;
  bool thirdConnects;
};

class TotalPairingCap : public SimSetup, public ::testing::WithParamInterface<TotalCapCase> {
 protected:
  static p2p::server::ServerConfig capOfTwo() {
    auto config = simServerConfig(simSecret());
    config.maxPairings = 2;
    return config;
  }
  TotalPairingCap() : SimSetup(capOfTwo()) {}
};

TEST_P(TotalPairingCap, OldestUnusedGivesWayAndRelayedSessionsStay) {
  const TotalCapCase& c = GetParam();
  std::vector<Attempt> first;
  for (uint8_t n = 1; n <= 2; ++n) {
    first.push_back(connect(net_.addEndpoint(viewerAddress(n)), !c.firstTwoRelayed));
    ASSERT_EQ(first.back().result, 0) << c.name;
    ASSERT_NE(first.back().device, nullptr);
    ASSERT_EQ(first.back().viewer->route.relayed, c.firstTwoRelayed);
  }
  const Attempt third = connect(net_.addEndpoint(viewerAddress(3)));
  EXPECT_EQ(third.result == 0, c.thirdConnects) << c.name << ": " << third.result;
  EXPECT_EQ(net_.server().stats().pairingsEvicted, c.thirdConnects ? 1u : 0u) << c.name;
  EXPECT_EQ(net_.server().stats().pairingsOpen, 2u) << c.name;
  // The first sessions still carry, whatever became of their pairings.
  const std::vector<uint8_t> frame(1000, 0x5a);
  for (const Attempt& a : first)
    ASSERT_EQ(device_->write(*a.device, 1, frame.data(), static_cast<int32_t>(frame.size())), 1000);
  EXPECT_TRUE(net_.runWhile(
      [&] {
        return std::any_of(first.begin(), first.end(), [&](const Attempt& a) {
          return a.viewer->open.conn->available(1) < frame.size();
        });
      },
      1000 * kSimMs))
      << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, TotalPairingCap,
                         ::testing::Values(TotalCapCase{"first_two_direct", false, true},
                                           TotalCapCase{"first_two_relayed", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace p2ptest

namespace p2ptest {
namespace {

// The device's memory of invited session ids, on its own: a replayed Invite is refused for as long
// as the id is remembered; when the memory is full, ids whose sessions never heard anything
// authentic give way, oldest first, and only a memory full of used ids refuses the newest.
struct InviteStep {
  enum Kind { kAdmit, kUsed, kEnded, kRemembers } kind;
  uint64_t id;
  int64_t atUs;
  bool expect = false;  // admit: admitted; remembers: remembered
};
struct InviteMemoryCase {
  const char* name;
  std::vector<InviteStep> steps;
};

class InviteMemoryTable : public ::testing::TestWithParam<InviteMemoryCase> {};

TEST_P(InviteMemoryTable, RefusesRepeatsAndEvictsOnlyUnusedIds) {
  constexpr int64_t kKeepUs = 30'000 * kSimMs;
  p2p::transport::InviteMemory memory(kKeepUs, 2);
  int index = 0;
  for (const InviteStep& step : GetParam().steps) {
    SCOPED_TRACE(index++);
    switch (step.kind) {
      case InviteStep::kAdmit:
        EXPECT_EQ(memory.admit(step.id, step.atUs), step.expect);
        break;
      case InviteStep::kUsed:
        memory.markUsed(step.id);
        break;
      case InviteStep::kEnded:
        memory.ended(step.id, step.atUs);
        break;
      case InviteStep::kRemembers:
        EXPECT_EQ(memory.remembers(step.id, step.atUs), step.expect);
        break;
    }
  }
  EXPECT_LE(memory.size(), 2u);
}

using I = InviteStep;
constexpr int64_t kKeep = 30'000 * kSimMs;
INSTANTIATE_TEST_SUITE_P(Cases, InviteMemoryTable,
                         ::testing::Values(InviteMemoryCase{"unused_ids_give_way_oldest_first",
                                                            {{I::kAdmit, 1, 0, true},
                                                             {I::kAdmit, 2, 1, true},
                                                             {I::kAdmit, 3, 2, true},
                                                             {I::kRemembers, 1, 3, false},
                                                             {I::kRemembers, 2, 3, true},
                                                             {I::kRemembers, 3, 3, true}}},
                                           InviteMemoryCase{"used_ids_stay",
                                                            {{I::kAdmit, 1, 0, true},
                                                             {I::kAdmit, 2, 1, true},
                                                             {I::kUsed, 1, 2},
                                                             {I::kEnded, 1, 3},
                                                             {I::kAdmit, 3, 4, true},
                                                             {I::kRemembers, 1, 5, true},
                                                             {I::kRemembers, 2, 5, false}}},
                                           InviteMemoryCase{"full_of_used_ids_refuses_the_newest",
                                                            {{I::kAdmit, 1, 0, true},
                                                             {I::kAdmit, 2, 1, true},
                                                             {I::kUsed, 1, 2},
                                                             {I::kUsed, 2, 2},
                                                             {I::kAdmit, 3, 3, false},
                                                             {I::kRemembers, 1, 4, true},
                                                             {I::kRemembers, 2, 4, true}}},
                                           InviteMemoryCase{
                                               "repeats_refused_until_kept_long_enough_after_the_end",
                                               {{I::kAdmit, 1, 0, true},
                                                {I::kAdmit, 1, 1, false},
                                                {I::kUsed, 1, 2},
                                                {I::kEnded, 1, 5},
                                                {I::kRemembers, 1, 5 + kKeep - 1, true},
                                                {I::kAdmit, 1, 5 + kKeep - 1, false},
                                                {I::kRemembers, 1, 5 + kKeep, false}}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace p2ptest
