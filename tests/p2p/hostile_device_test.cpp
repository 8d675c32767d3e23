// The device side against a server impostor: the test plays the rendezvous server on a raw UDP
// socket, so it can send what an off-path or on-path attacker would (challenges and answers that
// were not asked for or not signed, Invites under the wrong key, stale or replayed), and checks
// that the library signs and probes only for the genuine ones.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "net/udp_socket.h"
#include "p2p_test_util.h"
#include "wire/messages.h"
#include "wire/seal.h"

namespace p2ptest {
namespace {

using p2p::net::Address;
using p2p::net::UdpSocket;
using p2p::wire::Bytes;
using p2p::wire::MsgType;

constexpr const char* kFakeDid = "VOXA-IMPOSTOR-1";

struct Received {
  Address from;
  Bytes data;
  MsgType type() const { return static_cast<MsgType>(data.size() > 3 ? data[3] : 0); }
};

class FakeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    secret_ = p2p::testing::randomSecret();
    server_ = UdpSocket::open(Address{p2p::net::kLoopback, 0});
    ASSERT_TRUE(server_);
    ASSERT_EQ(P2P_Initialize(p2p::testing::initStringForLocalPort(server_->localAddress().port).c_str()), 0);
  }
  void TearDown() override { P2P_DeInitialize(); }

  static std::optional<Received> receive(UdpSocket& socket, int timeoutMs) {
    UdpSocket* const sockets[] = {&socket};
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Bytes buf(2048);
    Received r;
    for (;;) {
      const int n = socket.recvFrom(buf.data(), buf.size(), &r.from);
      if (n >= 0) {
        r.data.assign(buf.begin(), buf.begin() + n);
        return r;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left <= 0 || p2p::net::waitReadable(sockets, left) == 0) return std::nullopt;
    }
  }
  // The next datagram of `type` from the device, skipping others.
  std::optional<Received> expect(MsgType type, int timeoutMs = 1000) {
    const auto start = Clock::now();
    while (msSince(start) < timeoutMs) {
      auto r = receive(*server_, static_cast<int>(timeoutMs - msSince(start)));
      if (r && r->type() == type) return r;
    }
    return std::nullopt;
  }
  void sendTo(const Address& to, const Bytes& data) { server_->sendTo(to, data.data(), data.size()); }

  void challenge(const Received& request, const p2p::wire::Cookie& cookie, bool rightNonce = true) {
    p2p::wire::ByteReader r(request.data);
    p2p::wire::readHeader(r);
    const auto req = p2p::wire::RegRequest::decode(r);
    ASSERT_TRUE(req);
    p2p::wire::RegChallenge c;
    c.did = kFakeDid;
    c.nonce = req->nonce;
    if (!rightNonce) c.nonce[0] ^= 1;
    c.cookie = cookie;
    sendTo(request.from, c.encode());
  }
  static p2p::wire::Cookie cookieOf(const Received& reg) {
    p2p::wire::ByteReader r(reg.data);
    p2p::wire::readHeader(r);
    p2p::wire::Mac mac{};
    const auto decoded = p2p::wire::Register::decode(r, &mac);
    return decoded ? decoded->cookie : p2p::wire::Cookie{};
  }
  void answer(const Received& reg, p2p::wire::RegStatus status, bool sign) {
    p2p::wire::RegAck ack;
    ack.did = kFakeDid;
    ack.cookie = cookieOf(reg);
    ack.status = status;
    ack.publicAddress = reg.from;
    ack.ttlMs = 20000;
    sendTo(reg.from, ack.encodeSigned(sign ? &secret_ : nullptr));
  }
  static p2p::wire::Cookie cookie(uint8_t fill) {
    p2p::wire::Cookie c{};
    c.fill(fill);
    return c;
  }

  // Registers through the impostor honestly; returns the listener and sets the device's address
  // and the registration cookie.
  int32_t registerHonestly(Address* device, p2p::wire::Cookie* registration) {
    auto listen =
        std::async(std::launch::async, [&] { return P2P_Listen_Start(kFakeDid, secret_.data(), 0); });
    const auto request = expect(MsgType::kRegRequest);
    EXPECT_TRUE(request);
    if (!request) return listen.get();
    *registration = cookie(0x42);
    challenge(*request, *registration);
    const auto reg = expect(MsgType::kRegister);
    EXPECT_TRUE(reg);
    if (reg) {
      answer(*reg, p2p::wire::RegStatus::kAccepted, true);
      *device = reg->from;
    }
    return listen.get();
  }

  p2p::wire::Secret secret_{};
  std::unique_ptr<UdpSocket> server_;
};

// ---- registration ---------------------------------------------------------------------------

enum class Forgery { kUnaskedChallenge, kUnsignedAccept, kUnsignedRefusal };
struct RegistrationForgery {
  const char* name;
  Forgery forgery;
};
class ForgedRegistrationTest : public FakeServerTest,
                               public ::testing::WithParamInterface<RegistrationForgery> {};

TEST_P(ForgedRegistrationTest, OnlyTheGenuineChallengeIsSignedAndOnlyASignedAnswerCounts) {
  auto listen = std::async(std::launch::async, [&] { return P2P_Listen_Start(kFakeDid, secret_.data(), 0); });
  auto request = expect(MsgType::kRegRequest);
  ASSERT_TRUE(request);
  const auto forged = cookie(0x66);
  switch (GetParam().forgery) {
    case Forgery::kUnaskedChallenge: {
      // A challenge that does not echo the request's nonce, as an off-path sender would send it.
      challenge(*request, forged, false);
      const auto reg = expect(MsgType::kRegister, 400);
      EXPECT_FALSE(reg) << "signed a cookie nobody asked for";
      break;
    }
    case Forgery::kUnsignedAccept:
    case Forgery::kUnsignedRefusal: {
      challenge(*request, forged);
      const auto reg = expect(MsgType::kRegister);
      ASSERT_TRUE(reg);
      answer(*reg,
             GetParam().forgery == Forgery::kUnsignedAccept ? p2p::wire::RegStatus::kAccepted
                                                            : p2p::wire::RegStatus::kRefused,
             false);
      break;
    }
  }
  // The listener keeps trying; the genuine exchange then succeeds.
  request = expect(MsgType::kRegRequest, 1000);
  ASSERT_TRUE(request);
  const auto genuine = cookie(0x42);
  challenge(*request, genuine);
  const auto reg = expect(MsgType::kRegister);
  ASSERT_TRUE(reg);
  EXPECT_EQ(cookieOf(*reg), genuine);
  answer(*reg, p2p::wire::RegStatus::kAccepted, true);
  EXPECT_GE(listen.get(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForgedRegistrationTest,
    ::testing::Values(RegistrationForgery{"unasked_challenge", Forgery::kUnaskedChallenge},
                      RegistrationForgery{"unsigned_accept", Forgery::kUnsignedAccept},
                      RegistrationForgery{"unsigned_refusal", Forgery::kUnsignedRefusal}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeServerTest, UnsignedRefusalsDoNotTakeDownARunningRegistration) {
  Address device;
  p2p::wire::Cookie registration{};
  const int32_t listener = registerHonestly(&device, &registration);
  ASSERT_GE(listener, 0);
  // Flood unsigned refusals for the genuine cookie (an observer on the path knows it).
  p2p::wire::RegAck ack;
  ack.did = kFakeDid;
  ack.cookie = registration;
  ack.status = p2p::wire::RegStatus::kRefused;
  for (int i = 0; i < 50; ++i) sendTo(device, ack.encodeSigned(nullptr));
  // The listener still takes Invites, i.e. it still counts itself registered.
  auto victim = UdpSocket::open(Address{p2p::net::kLoopback, 0});
  p2p::wire::Invite invite;
  invite.sessionId = 77;
  invite.viewerPublic = victim->localAddress();
  invite.did = kFakeDid;
  invite.registration = registration;
  invite.sessionKey = p2p::wire::randomKey();
  sendTo(device, invite.encodeSealed(p2p::wire::deriveInviteKey(secret_)));
  EXPECT_TRUE(receive(*victim, 1000));
}

// ---- invites --------------------------------------------------------------------------------

enum class InviteKind { kGenuine, kWrongKey, kStaleRegistration, kOtherDid, kReplayed };
struct InviteCase {
  const char* name;
  InviteKind kind;
  bool probes;
};
class ForgedInviteTest : public FakeServerTest, public ::testing::WithParamInterface<InviteCase> {};

TEST_P(ForgedInviteTest, OnlyAGenuineInviteMakesTheDeviceProbe) {
  const auto& c = GetParam();
  Address device;
  p2p::wire::Cookie registration{};
  ASSERT_GE(registerHonestly(&device, &registration), 0);
  auto victim = UdpSocket::open(Address{p2p::net::kLoopback, 0});
  p2p::wire::Invite invite;
  invite.sessionId = 0x1234;
  invite.viewerPublic = victim->localAddress();
  invite.did = kFakeDid;
  invite.registration = registration;
  invite.sessionKey = p2p::wire::randomKey();
  auto key = p2p::wire::deriveInviteKey(secret_);
  if (c.kind == InviteKind::kWrongKey) key = p2p::wire::randomKey();
  if (c.kind == InviteKind::kStaleRegistration) invite.registration = cookie(0x13);
  if (c.kind == InviteKind::kOtherDid) invite.did = "VOXA-SOMEONE-ELSE";
  const Bytes sealed = invite.encodeSealed(key);
  if (c.kind == InviteKind::kReplayed) {
    sendTo(device, sealed);
    ASSERT_TRUE(receive(*victim, 1000));
    // Once the invited session has given up probing, the same Invite comes again.
    std::this_thread::sleep_for(std::chrono::milliseconds(P2P_DIRECT_ATTEMPT_MS + 300));
    while (receive(*victim, 0)) {
    }
  }
  sendTo(device, sealed);
  int probes = 0;
  while (receive(*victim, 300)) ++probes;
  EXPECT_EQ(probes > 0, c.probes) << probes << " probes";
}

INSTANTIATE_TEST_SUITE_P(Cases, ForgedInviteTest,
                         ::testing::Values(InviteCase{"genuine", InviteKind::kGenuine, true},
                                           InviteCase{"wrong_key", InviteKind::kWrongKey, false},
                                           InviteCase{"stale_registration", InviteKind::kStaleRegistration,
                                                      false},
                                           InviteCase{"other_did", InviteKind::kOtherDid, false},
                                           InviteCase{"replayed", InviteKind::kReplayed, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeServerTest, InvitesAreCappedPerListenerAndProbingStopsUnanswered) {
  Address device;
  p2p::wire::Cookie registration{};
  ASSERT_GE(registerHonestly(&device, &registration), 0);
  auto victim = UdpSocket::open(Address{p2p::net::kLoopback, 0});
  const auto key = p2p::wire::deriveInviteKey(secret_);
  for (uint64_t id = 1; id <= 100; ++id) {
    p2p::wire::Invite invite;
    invite.sessionId = id;
    invite.viewerPublic = victim->localAddress();
    invite.did = kFakeDid;
    invite.registration = registration;
    invite.sessionKey = p2p::wire::randomKey();
    sendTo(device, invite.encodeSealed(key));
  }
  // Count what the victim gets over more than the direct attempt. Newer invites push out older
  // ones, so a burst may draw a probe or so per invite, but only a viewer's share of sessions (4)
  // goes on probing, each for a bounded number of rounds.
  constexpr size_t kInvites = 100;
  constexpr size_t kViewerShare = 4;
  constexpr size_t kRounds = P2P_DIRECT_ATTEMPT_MS / 50;
  std::set<uint64_t> sessions;
  std::set<uint64_t> stillProbing;  // probing after the burst has settled
  size_t probes = 0;
  const auto start = Clock::now();
  while (msSince(start) < P2P_DIRECT_ATTEMPT_MS + 1000) {
    const auto r = receive(*victim, 100);
    if (!r) continue;
    ++probes;
    const auto id = p2p::wire::peekSessionId(r->data);
    if (!id) continue;
    sessions.insert(*id);
    if (msSince(start) > 1000) stillProbing.insert(*id);
  }
  EXPECT_GT(sessions.size(), 0u);
  EXPECT_LE(stillProbing.size(), kViewerShare);
  EXPECT_LE(probes, kInvites + kViewerShare * kRounds);
}

}  // namespace
}  // namespace p2ptest
