// Both roles of the key exchange driven against each other: the right code re-keys both ends
// alike; a wrong code, other session inputs, a man in the middle that swaps its own shares in, and
// damaged messages all end both ends without a key. The man in the middle's transcript is then
// searched offline with a dictionary that holds the right code.
#include "pake/pake_exchange.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace p2ptest {
namespace {

using namespace p2p::pake;

PakeInputs inputs(std::string code = "hunter22", std::string did = "VOXA-000123-ABCDE",
                  uint64_t sessionId = 0x1122334455667788) {
  PakeInputs in;
  in.code = std::move(code);
  in.did = std::move(did);
  in.sessionId = sessionId;
  for (size_t i = 0; i < in.serverKey.size(); ++i) in.serverKey[i] = static_cast<uint8_t>(0xa0 + i);
  return in;
}

Scalar scalar(uint8_t seed) {
  Scalar s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  s[31] &= 0x0f;
  return s;
}

// A message on its way; returns what arrives (nothing: dropped).
using Tamper = std::function<std::vector<Bytes>(Role from, const Bytes& message)>;

// Pumps messages between the two ends until neither has anything to send.
void run(PakeExchange& viewer, PakeExchange& device, const Tamper& tamper = {}) {
  struct Pending {
    Role from;
    Bytes message;
  };
  std::vector<Pending> queue;
  for (auto& m : viewer.start()) queue.push_back({Role::Viewer, m});
  for (size_t i = 0; i < queue.size(); ++i) {
    const Pending p = queue[i];
    const auto arriving = tamper ? tamper(p.from, p.message) : std::vector<Bytes>{p.message};
    PakeExchange& to = p.from == Role::Viewer ? device : viewer;
    const Role toRole = p.from == Role::Viewer ? Role::Device : Role::Viewer;
    for (const Bytes& m : arriving) {
      for (auto& reply : to.onMessage(m)) queue.push_back({toRole, reply});
    }
  }
}

TEST(PakeExchangeTest, RightCodeGivesBothEndsTheSameNewKey) {
  PakeExchange viewer(Role::Viewer, inputs());
  PakeExchange device(Role::Device, inputs());
  run(viewer, device);
  ASSERT_EQ(viewer.outcome(), PakeOutcome::Authenticated);
  ASSERT_EQ(device.outcome(), PakeOutcome::Authenticated);
  EXPECT_EQ(viewer.sessionKey(), device.sessionKey());
  EXPECT_NE(viewer.sessionKey(), inputs().serverKey);
  EXPECT_NE(viewer.sessionKey(), SessionKey{});

  // Fresh scalars every run: the next session's key differs even with the same inputs.
  PakeExchange viewer2(Role::Viewer, inputs());
  PakeExchange device2(Role::Device, inputs());
  run(viewer2, device2);
  ASSERT_EQ(viewer2.outcome(), PakeOutcome::Authenticated);
  EXPECT_NE(viewer2.sessionKey(), viewer.sessionKey());
}

struct MismatchCase {
  const char* name;
  PakeInputs viewer;
  PakeInputs device;
};

class PakeMismatchTest : public ::testing::TestWithParam<MismatchCase> {};

TEST_P(PakeMismatchTest, EndsBothSidesWithWrongCodeAndNoKey) {
  PakeExchange viewer(Role::Viewer, GetParam().viewer);
  PakeExchange device(Role::Device, GetParam().device);
  run(viewer, device);
  EXPECT_EQ(viewer.outcome(), PakeOutcome::WrongCode);
  EXPECT_EQ(device.outcome(), PakeOutcome::WrongCode);
  EXPECT_EQ(viewer.sessionKey(), SessionKey{});
  EXPECT_EQ(device.sessionKey(), SessionKey{});
}

PakeInputs withServerKeyByte(PakeInputs in, uint8_t b) {
  in.serverKey[5] = b;
  return in;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PakeMismatchTest,
    ::testing::Values(MismatchCase{"wrongCode", inputs("hunter22"), inputs("hunter23")},
                      MismatchCase{"codePrefix", inputs("hunter2"), inputs("hunter22")},
                      MismatchCase{"emptyCodeOneSide", inputs(""), inputs("hunter22")},
                      MismatchCase{"otherDid", inputs("c", "VOXA-000123-ABCDE"),
                                   inputs("c", "VOXA-000124-ABCDE")},
                      MismatchCase{"otherSession", inputs("c", "D", 1), inputs("c", "D", 2)},
                      MismatchCase{"otherServerKey", inputs(), withServerKeyByte(inputs(), 0)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a man in the middle

// The server (or a relay) knows everything but the code. It answers each end itself, as the
// other role, with its one guess of the code, and keeps what it saw.
struct MiddleMan {
  PakeInputs known;  // with the guessed code
  Scalar towardViewer = scalar(7);
  Scalar towardDevice = scalar(9);
  std::unique_ptr<PakeExchange> asDevice, asViewer;
  Bytes viewerShare, viewerTag, deviceShare, deviceTag;  // the real ends' messages

  explicit MiddleMan(const std::string& guess) : known(inputs(guess)) {
    asDevice = std::make_unique<PakeExchange>(Role::Device, known, towardViewer);
    asViewer = std::make_unique<PakeExchange>(Role::Viewer, known, towardDevice);
  }

  // Swaps its own messages in on both legs.
  std::vector<Bytes> intercept(Role from, const Bytes& m) {
    if (from == Role::Viewer) {
      (m[0] == kShareMessage ? viewerShare : viewerTag) = m;
      if (m[0] == kShareMessage) {
        // Its own share toward the device, and its answer to the viewer queued for the viewer.
        toViewer = asDevice->onMessage(m);
        return asViewer->start();
      }
      asDevice->onMessage(m);
      return {};
    }
    (m[0] == kShareMessage ? deviceShare : deviceTag) = m;
    auto replies = asViewer->onMessage(m);
    return replies;
  }
  std::vector<Bytes> toViewer;
};

// Runs viewer <-> middle <-> device.
void runThroughMiddle(PakeExchange& viewer, PakeExchange& device, MiddleMan& mitm) {
  std::vector<Bytes> toDevice, toViewer;
  for (auto& m : viewer.start()) {
    for (auto& out : mitm.intercept(Role::Viewer, m)) toDevice.push_back(out);
  }
  // The middle answers the viewer with its own share and tag.
  for (auto& m : mitm.toViewer) {
    for (auto& reply : viewer.onMessage(m)) mitm.intercept(Role::Viewer, reply);
  }
  for (auto& m : toDevice) {
    for (auto& reply : device.onMessage(m)) {
      for (auto& out : mitm.intercept(Role::Device, reply)) {
        device.onMessage(out);
      }
    }
  }
}

// What the middle can check offline for one candidate code: rerun the leg it played with that
// code and its own scalar against the messages the real end sent, and see whether the real end's
// tag verifies.
bool candidateVerifies(const MiddleMan& mitm, const std::string& candidate, Role leg) {
  const PakeInputs in = inputs(candidate);
  if (leg == Role::Viewer) {
    PakeExchange replay(Role::Device, in, mitm.towardViewer);
    replay.onMessage(mitm.viewerShare);
    replay.onMessage(mitm.viewerTag);
    return replay.outcome() == PakeOutcome::Authenticated;
  }
  PakeExchange replay(Role::Viewer, in, mitm.towardDevice);
  replay.start();
  replay.onMessage(mitm.deviceShare);
  replay.onMessage(mitm.deviceTag);
  return replay.outcome() == PakeOutcome::Authenticated;
}

const std::vector<std::string> kDictionary = {"",         "0000",    "1234",     "admin",
                                              "password", "hunter2", "hunter22", "888888"};

TEST(PakeMiddleManTest, FailsBothEndsAndItsTranscriptVerifiesNoCandidate) {
  PakeExchange viewer(Role::Viewer, inputs("hunter22"));
  PakeExchange device(Role::Device, inputs("hunter22"));
  MiddleMan mitm("admin");
  runThroughMiddle(viewer, device, mitm);

  EXPECT_EQ(viewer.outcome(), PakeOutcome::WrongCode);
  EXPECT_EQ(device.outcome(), PakeOutcome::WrongCode);
  ASSERT_FALSE(mitm.viewerShare.empty() || mitm.viewerTag.empty());
  ASSERT_FALSE(mitm.deviceShare.empty() || mitm.deviceTag.empty());
  for (const std::string& candidate : kDictionary) {
    EXPECT_FALSE(candidateVerifies(mitm, candidate, Role::Viewer))
        << "viewer leg verifies '" << candidate << "'";
    EXPECT_FALSE(candidateVerifies(mitm, candidate, Role::Device))
        << "device leg verifies '" << candidate << "'";
  }
}

TEST(PakeMiddleManTest, EachLegTestsOnlyItsOneActiveGuess) {
  // The same search finds the code when the middle's live guess was right: the offline check is
  // real, and an active attempt is worth exactly one guess (which the device's limit counts).
  PakeExchange viewer(Role::Viewer, inputs("hunter22"));
  PakeExchange device(Role::Device, inputs("hunter22"));
  MiddleMan mitm("hunter22");
  runThroughMiddle(viewer, device, mitm);
  for (const std::string& candidate : kDictionary) {
    EXPECT_EQ(candidateVerifies(mitm, candidate, Role::Viewer), candidate == "hunter22") << candidate;
    EXPECT_EQ(candidateVerifies(mitm, candidate, Role::Device), candidate == "hunter22") << candidate;
  }
}

// ---- damaged messages

struct DamageCase {
  const char* name;
  Role from;
  int index;  // which of that side's messages (0: its share, 1: its tag)
  std::function<Bytes(Bytes)> change;
  PakeOutcome receiver;
};

class PakeDamageTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(PakeDamageTest, EndsTheReceiverWithoutAKey) {
  const DamageCase& c = GetParam();
  PakeExchange viewer(Role::Viewer, inputs());
  PakeExchange device(Role::Device, inputs());
  int seen[2] = {0, 0};
  run(viewer, device, [&](Role from, const Bytes& m) {
    const int index = seen[from == Role::Viewer ? 0 : 1]++;
    if (from == c.from && index == c.index) return std::vector<Bytes>{c.change(m)};
    return std::vector<Bytes>{m};
  });
  const PakeExchange& receiver = c.from == Role::Viewer ? device : viewer;
  const PakeExchange& sender = c.from == Role::Viewer ? viewer : device;
  EXPECT_EQ(receiver.outcome(), c.receiver);
  EXPECT_EQ(receiver.sessionKey(), SessionKey{});
  // A damaged share leaves the sender without a key too. A damaged tag cannot: its sender already
  // checked the peer's intact tag (the last message of any exchange can go missing), so the
  // receiver's failure has to end the session.
  if (c.index == 0) {
    EXPECT_NE(sender.outcome(), PakeOutcome::Authenticated);
  }
}

Bytes truncated(Bytes m) {
  m.pop_back();
  return m;
}
Bytes extended(Bytes m) {
  m.push_back(0);
  return m;
}
Bytes topBit(Bytes m) {
  m.back() |= 0x80;
  return m;
}
Bytes identity(Bytes m) {
  std::fill(m.begin() + 1, m.end(), 0);
  return m;
}
Bytes flipped(Bytes m) {
  m[9] ^= 0x01;
  return m;
}
Bytes kindSwapped(Bytes m) {
  m[0] = m[0] == kShareMessage ? kConfirmMessage : kShareMessage;
  return m;
}
Bytes empty(Bytes) { return {}; }

INSTANTIATE_TEST_SUITE_P(
    Table, PakeDamageTest,
    ::testing::Values(DamageCase{"viewerShareTruncated", Role::Viewer, 0, truncated, PakeOutcome::Malformed},
                      DamageCase{"viewerShareExtended", Role::Viewer, 0, extended, PakeOutcome::Malformed},
                      DamageCase{"viewerShareTopBit", Role::Viewer, 0, topBit, PakeOutcome::Malformed},
                      DamageCase{"viewerShareIdentity", Role::Viewer, 0, identity, PakeOutcome::Malformed},
                      DamageCase{"viewerShareAsConfirm", Role::Viewer, 0, kindSwapped,
                                 PakeOutcome::Malformed},
                      DamageCase{"viewerShareEmpty", Role::Viewer, 0, empty, PakeOutcome::Malformed},
                      DamageCase{"deviceShareTruncated", Role::Device, 0, truncated, PakeOutcome::Malformed},
                      DamageCase{"deviceShareIdentity", Role::Device, 0, identity, PakeOutcome::Malformed},
                      DamageCase{"deviceTagTruncated", Role::Device, 1, truncated, PakeOutcome::Malformed},
                      DamageCase{"deviceTagAsShare", Role::Device, 1, kindSwapped, PakeOutcome::Malformed},
                      DamageCase{"deviceTagFlipped", Role::Device, 1, flipped, PakeOutcome::WrongCode},
                      DamageCase{"viewerTagExtended", Role::Viewer, 1, extended, PakeOutcome::Malformed},
                      DamageCase{"viewerTagFlipped", Role::Viewer, 1, flipped, PakeOutcome::WrongCode}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PakeExchangeTest, AMessageOutOfTurnIsMalformedAndTheEndIsFinal) {
  PakeExchange viewer(Role::Viewer, inputs());
  viewer.start();
  EXPECT_TRUE(
      viewer.onMessage(Bytes(kConfirmMessageBytes, kConfirmMessage)).empty());  // a tag before the share
  EXPECT_EQ(viewer.outcome(), PakeOutcome::Malformed);

  PakeExchange viewer2(Role::Viewer, inputs());
  PakeExchange device(Role::Device, inputs());
  run(viewer2, device);
  ASSERT_EQ(device.outcome(), PakeOutcome::Authenticated);
  const SessionKey key = device.sessionKey();
  EXPECT_TRUE(device.onMessage(Bytes(kShareMessageBytes, 0)).empty());  // after the end: ignored
  EXPECT_EQ(device.outcome(), PakeOutcome::Authenticated);
  EXPECT_EQ(device.sessionKey(), key);
  EXPECT_TRUE(device.start().empty());  // the device never opens
}

// ---- the key schedule's inputs

TEST(PakeKeyScheduleTest, BindsTheDidAndRolesInTheChannelIdentifier) {
  const Bytes ci = channelIdentifier("AB-1");
  const std::string expected = std::string("\x0aVX-CPace-1", 11) + std::string("\x10initiator=viewer", 17) +
                               std::string("\x15responder=device:AB-1", 22);
  EXPECT_EQ(std::string(ci.begin(), ci.end()), expected);
  EXPECT_EQ(sessionIdBytes(0x0102030405060708), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(PakeKeyScheduleTest, TagsAndKeyAreDistinctAndDependOnEveryInput) {
  Isk isk{};
  isk.fill(3);
  const SessionKey server = inputs().serverKey;
  Point ya{}, yb{};
  ya.fill(1);
  yb.fill(2);
  const Keys k = deriveKeys(isk, server, 5, ya, yb);
  EXPECT_NE(k.viewerTag, k.deviceTag);
  EXPECT_FALSE(std::equal(k.sessionKey.begin(), k.sessionKey.end(), k.viewerTag.begin()));
  EXPECT_FALSE(std::equal(k.sessionKey.begin(), k.sessionKey.end(), k.deviceTag.begin()));
  Isk otherIsk = isk;
  otherIsk[63] ^= 1;
  SessionKey otherServer = server;
  otherServer[0] ^= 1;
  EXPECT_NE(deriveKeys(otherIsk, server, 5, ya, yb).sessionKey, k.sessionKey);
  EXPECT_NE(deriveKeys(isk, otherServer, 5, ya, yb).sessionKey, k.sessionKey);
  EXPECT_NE(deriveKeys(isk, server, 6, ya, yb).sessionKey, k.sessionKey);
  EXPECT_EQ(deriveKeys(isk, server, 5, ya, yb).sessionKey, k.sessionKey);
  EXPECT_TRUE(tagsEqual(k.viewerTag, k.viewerTag));
  EXPECT_FALSE(tagsEqual(k.viewerTag, k.deviceTag));
  EXPECT_FALSE(tagsEqual(k.viewerTag, ByteView(k.viewerTag).first(31)));
}

}  // namespace
}  // namespace p2ptest
