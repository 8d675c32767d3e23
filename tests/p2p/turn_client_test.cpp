// The TURN client's state machine on a virtual clock, against a scripted server that answers
// with real messages: the challenge and signed retry, stale nonces, answers that must be ignored
// (wrong key, unsigned, unknown transaction, unknown required attribute), retransmission and
// give-up times, refreshes of the allocation, permissions and channels, release, and the data
// path (Send indication before the channel is bound, ChannelData after, Data indications).
#include "turn/turn_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "turn_test_util.h"

namespace p2ptest {
namespace {

using namespace p2p::turn;
using p2p::wire::Bytes;

// Times given to the client are in microseconds.
constexpr int64_t kSecond = 1'000'000;
// The user and password go into the client's configuration, the realm does not: the client has to
// learn it from the challenge. The fixture's key() uses all three, so signatures match only if the
// client took the realm over correctly.
const char* const kUser = "1700000000:cam";
const char* const kPassword = "pw";
const char* const kRealm = "example.org";

TransportAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  TransportAddress t;
  t.family = kFamilyIpv4;
  t.ip = {a, b, c, d};
  t.port = port;
  return t;
}

// A datagram and its parse (which refers into it).
struct Parsed {
  explicit Parsed(Bytes b) : bytes(std::make_unique<Bytes>(std::move(b))), m(parseStun(*bytes)) {}
  // On the heap, so that moving a Parsed leaves the buffer where it is and `m` keeps pointing at
  // live bytes. It must stay declared before `m`, since members are initialized in that order and
  // the parse reads it.
  std::unique_ptr<Bytes> bytes;
  // Empty if the datagram did not parse.
  std::optional<StunMessage> m;
};

// Plays the server by hand. A test takes what the client sent, builds an answer from that request
// and feeds it back. Client calls share `out`, which keeps collecting datagrams, events and peer
// data until a test clears it, and `now`, which moves only when a test moves it.
class TurnClientTest : public ::testing::Test {
 protected:
  static TurnClientConfig makeConfig() {
    TurnClientConfig c;
    c.credentials = {kUser, kPassword};
    return c;
  }
  LongTermKey key() const { return longTermKey(kUser, kRealm, kPassword); }

  // The one datagram the last calls sent to the server.
  Parsed takeOne() {
    // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void. If
    // nothing was sent, the result holds an empty datagram and no message, so tests check `m`
    // before relying on it.
    EXPECT_EQ(out.toServer.size(), 1u);
    Bytes b = out.toServer.empty() ? Bytes() : out.toServer.front();
    out.toServer.clear();
    return Parsed(std::move(b));
  }
  // An answer to `request` of class `cls`; signed with `sign` if given.
  static Bytes answer(const StunMessage& request, MessageClass cls,
                      const std::function<void(MessageBuilder&)>& attrs, std::optional<LongTermKey> sign) {
    // The method and transaction id are copied from the request, since the client matches answers
    // by id. Integrity goes after the attributes so that it covers them, and the fingerprint comes
    // last.
    MessageBuilder b(static_cast<Method>(request.method), cls, request.id);
    if (attrs) attrs(b);
    if (sign) b.addIntegrity(*sign);
    return b.addFingerprint().finish();
  }
  // Challenges are unsigned: on the first one the client has no realm or nonce yet, so it could
  // not verify a signature.
  Bytes challenge(const StunMessage& request, int code, const char* nonce) {
    return answer(
        request, MessageClass::kError,
        [&](MessageBuilder& b) {
          b.addErrorCode({code, code == 401 ? "Unauthorized" : "Stale Nonce"});
          b.addString(attr::kRealm, kRealm).addString(attr::kNonce, nonce);
        },
        std::nullopt);
  }
  // The key is a parameter so that tests can send the same success signed properly, signed with a
  // wrong key or not signed at all.
  Bytes allocated(const StunMessage& request, uint32_t lifetime, std::optional<LongTermKey> sign) {
    return answer(
        request, MessageClass::kSuccess,
        [&](MessageBuilder& b) {
          b.addXorAddress(attr::kXorRelayedAddress, relayed)
              .addXorAddress(attr::kXorMappedAddress, mapped)
              .addU32(attr::kLifetime, lifetime);
        },
        sign);
  }
  Bytes plainSuccess(const StunMessage& request) {
    return answer(request, MessageClass::kSuccess, {}, key());
  }
  void feed(const Bytes& d) { client.onDatagram(d, now, out); }
  // Polls once, at the new time. To see timers fire one after another, a test has to step through
  // nextWakeUs().
  void advanceTo(int64_t t) {
    now = t;
    client.poll(now, out);
  }
  // Start, challenge, signed allocate, success: the client ends allocated.
  void allocate(uint32_t lifetime = 600) {
    client.start(now, out);
    const Parsed first = takeOne();
    feed(challenge(*first.m, 401, "nonce-1"));
    const Parsed second = takeOne();
    feed(allocated(*second.m, lifetime, key()));
    // In a helper, ASSERT ends only the helper and not the calling test. Clearing `out` afterwards
    // lets tests see only what follows the allocation. The clock does not move, so timers count
    // from the caller's `now`.
    ASSERT_EQ(client.state(), TurnState::kAllocated);
    out = {};
  }
  std::vector<TurnEventKind> eventKinds() const {
    std::vector<TurnEventKind> kinds;
    for (const auto& e : out.events) kinds.push_back(e.kind);
    return kinds;
  }

  TurnClient client{makeConfig()};
  TurnOutput out;
  // The clock starts away from zero, so expected times have to be worked out from `now`.
  int64_t now = 1000 * kSecond;
  TransportAddress relayed = v4(127, 0, 0, 1, 50000);
  TransportAddress mapped = v4(127, 0, 0, 1, 40000);
};

TEST_F(TurnClientTest, AllocatesWithTheLongTermMechanism) {
  client.start(now, out);
  const Parsed first = takeOne();
  ASSERT_TRUE(first.m);
  EXPECT_TRUE(first.m->is(Method::kAllocate, MessageClass::kRequest));
  EXPECT_EQ((*first.m->find(attr::kRequestedTransport))[0], kTransportUdp);
  EXPECT_EQ(first.m->u32(attr::kLifetime), 600u);
  EXPECT_FALSE(first.m->find(attr::kUsername));
  // The first Allocate carries no credentials, as the realm and nonce are not known yet. Offset 0
  // means no integrity attribute: a real one cannot start before byte 20.
  EXPECT_EQ(first.m->integrityOffset, 0u);
  EXPECT_TRUE(first.m->hasFingerprint);

  feed(challenge(*first.m, 401, "nonce-1"));
  const Parsed second = takeOne();
  ASSERT_TRUE(second.m);
  // The signed Allocate is a new transaction, not a retransmission, so a late answer to the first
  // one cannot be taken for its answer.
  EXPECT_NE(second.m->id, first.m->id);
  EXPECT_EQ(second.m->text(attr::kUsername), kUser);
  EXPECT_EQ(second.m->text(attr::kRealm), kRealm);
  EXPECT_EQ(second.m->text(attr::kNonce), "nonce-1");
  EXPECT_TRUE(second.m->integrityValid(key()));
  EXPECT_EQ(client.state(), TurnState::kAllocating);

  feed(allocated(*second.m, 600, key()));
  EXPECT_EQ(client.state(), TurnState::kAllocated);
  EXPECT_EQ(client.relayedAddress(), relayed);
  EXPECT_EQ(client.mappedAddress(), mapped);
  ASSERT_EQ(eventKinds(), std::vector<TurnEventKind>{TurnEventKind::kAllocated});
  // For kAllocated the event's peer field carries the relayed address.
  EXPECT_EQ(out.events[0].peer, relayed);
  // The transaction ended with the first answer, so the same id no longer matches a pending
  // request.
  feed(allocated(*second.m, 600, key()));  // a duplicate answer changes nothing
  EXPECT_EQ(out.events.size(), 1u);
}

// An IPv6 relayed address is asked for in both Allocates (REQUESTED-ADDRESS-FAMILY, family 2);
// an IPv4 one is the servers' default and goes unasked; a Refresh never carries the attribute.
TEST_F(TurnClientTest, AsksForTheRelayedFamilyInTheAllocateOnly) {
  struct Case {
    const char* name;
    uint8_t relayedFamily;
    bool asks;
  };
  const Case cases[] = {{"ipv4", kFamilyIpv4, false}, {"ipv6", kFamilyIpv6, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnClientConfig config = makeConfig();
    config.relayedFamily = c.relayedFamily;
    // A client of its own, because the family is part of the configuration given at construction.
    // It writes to the fixture's `out`, so takeOne() still works.
    TurnClient own(config);
    // Gives the family from the first of the four value bytes, or -1 if the attribute is absent or
    // has another size.
    const auto requestedFamily = [](const Parsed& p) -> int {
      const auto value = p.m ? p.m->find(attr::kRequestedAddressFamily) : std::nullopt;
      return value && value->size() == 4 ? (*value)[0] : -1;
    };
    own.start(now, out);
    const Parsed first = takeOne();
    ASSERT_TRUE(first.m);
    EXPECT_EQ(requestedFamily(first), c.asks ? kFamilyIpv6 : -1);
    own.onDatagram(challenge(*first.m, 401, "nonce-1"), now, out);
    const Parsed second = takeOne();
    ASSERT_TRUE(second.m);
    EXPECT_EQ(requestedFamily(second), c.asks ? kFamilyIpv6 : -1);
    EXPECT_TRUE(second.m->integrityValid(key()));
    own.onDatagram(allocated(*second.m, 600, key()), now, out);
    ASSERT_EQ(own.state(), TurnState::kAllocated);
    out = {};
    // 540 s is when a 600 s allocation is due for its refresh.
    own.poll(now + 540 * kSecond, out);
    const Parsed refresh = takeOne();
    ASSERT_TRUE(refresh.m);
    EXPECT_TRUE(refresh.m->is(Method::kRefresh, MessageClass::kRequest));
    EXPECT_EQ(requestedFamily(refresh), -1);
    out = {};
  }
}

// What the server answers to the signed Allocate, step by step, and how the client ends.
TEST_F(TurnClientTest, AnswersToTheSignedAllocate) {
  enum class Step {
    k401,
    k438,
    kGood,
    kWrongKey,
    kUnsigned,
    kOtherId,
    kUnknownAttr,
    k486Signed,
    k486Unsigned
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    TurnState state;
    int failCode;  // of the kFailed event; -1: none
  };
  // A 401 to a signed request means the credentials were refused, so the client fails instead of
  // signing again. One stale nonce is retried, a second in a row is fatal. Answers that cannot be
  // verified leave the client waiting, so that a forged one cannot end the attempt and the real
  // one still counts, as wrong_key_then_ok shows.
  const std::vector<Case> cases = {
      {"accepted", {Step::kGood}, TurnState::kAllocated, -1},
      {"wrong_credentials", {Step::k401}, TurnState::kFailed, 401},
      {"stale_then_ok", {Step::k438, Step::kGood}, TurnState::kAllocated, -1},
      {"stale_twice", {Step::k438, Step::k438}, TurnState::kFailed, 438},
      {"wrong_key_ignored", {Step::kWrongKey}, TurnState::kAllocating, -1},
      {"wrong_key_then_ok", {Step::kWrongKey, Step::kGood}, TurnState::kAllocated, -1},
      {"unsigned_ignored", {Step::kUnsigned}, TurnState::kAllocating, -1},
      {"other_transaction_ignored", {Step::kOtherId}, TurnState::kAllocating, -1},
      {"unknown_required_ignored", {Step::kUnknownAttr}, TurnState::kAllocating, -1},
      {"quota", {Step::k486Signed}, TurnState::kFailed, 486},
      {"unsigned_error_ignored", {Step::k486Unsigned}, TurnState::kAllocating, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client = TurnClient(makeConfig());
    out = {};
    client.start(now, out);
    const Parsed first = takeOne();
    feed(challenge(*first.m, 401, "nonce-1"));
    Parsed current = takeOne();
    int nonce = 1;
    for (const Step step : c.steps) {
      // Bound anew for each step, because a 438 replaces `current` with the retried request and
      // the next answer must carry that request's id.
      const StunMessage& req = *current.m;
      switch (step) {
        case Step::k401:
          feed(challenge(req, 401, "nonce-1"));
          break;
        case Step::k438:
          // Each stale answer hands out a fresh nonce, "nonce-2" and then "nonce-3", so the check
          // below can tell that the retry used the newest.
          feed(challenge(req, 438, ("nonce-" + std::to_string(++nonce)).c_str()));
          // After a second 438 the client has failed and there is no retry to take.
          if (!out.toServer.empty()) {
            current = takeOne();
            EXPECT_EQ(current.m->text(attr::kNonce), "nonce-" + std::to_string(nonce));
            EXPECT_TRUE(current.m->integrityValid(key()));
          }
          break;
        case Step::kGood:
          feed(allocated(req, 600, key()));
          break;
        case Step::kWrongKey:
          feed(allocated(req, 600, longTermKey(kUser, kRealm, "other")));
          break;
        case Step::kUnsigned:
          feed(allocated(req, 600, std::nullopt));
          break;
        case Step::kOtherId: {
          StunMessage other = req;
          // Everything else about this answer is good, the signature included, so only the
          // transaction id can make the client ignore it.
          other.id[0] ^= 1;
          feed(allocated(other, 600, key()));
          break;
        }
        // Signed with the right key and carrying a relayed address. It must still be ignored,
        // because 0x7777 is in the range of attributes a receiver has to understand.
        case Step::kUnknownAttr:
          feed(answer(
              req, MessageClass::kSuccess,
              [&](MessageBuilder& b) {
                b.addXorAddress(attr::kXorRelayedAddress, relayed).add(0x7777, Bytes{1, 2, 3, 4});
              },
              key()));
          break;
        case Step::k486Signed:
        case Step::k486Unsigned:
          feed(answer(
              req, MessageClass::kError,
              [](MessageBuilder& b) {
                b.addErrorCode({486, "Allocation Quota"});
              },
              step == Step::k486Signed ? std::optional(key()) : std::nullopt));
          break;
      }
    }
    EXPECT_EQ(client.state(), c.state);
    // Stays -1 if no kFailed event came, which is what the cases without a failure expect.
    int failCode = -1;
    for (const auto& e : out.events) {
      if (e.kind == TurnEventKind::kFailed) failCode = e.errorCode;
    }
    EXPECT_EQ(failCode, c.failCode);
  }
}

// Unanswered requests are sent again after 0.5, 1, 2, 4, 8 and 16 s, with the same transaction,
// and given up 8 s after the seventh send.
TEST_F(TurnClientTest, RetransmitsThenGivesUp) {
  const int64_t start = now;
  client.start(now, out);
  const Bytes first = out.toServer.at(0);
  out = {};
  std::vector<int64_t> sendTimes = {0};
  // The bound of 100 s ends the loop if the client never gives up; the checks below then fail and
  // the test does not hang.
  while (client.state() == TurnState::kAllocating && now - start < 100 * kSecond) {
    advanceTo(client.nextWakeUs());
    for (const auto& d : out.toServer) {
      // A retransmission is the same datagram byte for byte, so its transaction id is unchanged
      // too.
      EXPECT_EQ(d, first);
      sendTimes.push_back((now - start) / 1000);
    }
    out.toServer.clear();
  }
  // Milliseconds since the start, each gap double the one before: 500, then 500 + 1000 = 1500,
  // then 1500 + 2000 = 3500, up to 15500 + 16000 = 31500.
  EXPECT_EQ(sendTimes, (std::vector<int64_t>{0, 500, 1500, 3500, 7500, 15500, 31500}));
  // The last send at 31.5 s plus the final wait of 8 s.
  EXPECT_EQ(now - start, 39'500'000);
  EXPECT_EQ(client.state(), TurnState::kFailed);
  ASSERT_EQ(eventKinds(), std::vector<TurnEventKind>{TurnEventKind::kFailed});
  // No server answer caused this failure, so there is no code to report.
  EXPECT_EQ(out.events[0].errorCode, 0);
  // The largest value means that no timer is pending.
  EXPECT_EQ(client.nextWakeUs(), std::numeric_limits<int64_t>::max());
}

TEST_F(TurnClientTest, AnswerToARetransmissionCounts) {
  client.start(now, out);
  const Parsed first = takeOne();
  advanceTo(now + 500'000);
  // The steps land on the first two retransmissions, 0.5 s and 1.5 s after the start.
  advanceTo(now + 1'000'000);
  EXPECT_EQ(out.toServer.size(), 2u);
  out = {};
  // The answer is built from the first send, but fits the later ones as well since all share one
  // id. The client goes on to the signed Allocate.
  feed(challenge(*first.m, 401, "n"));
  EXPECT_EQ(out.toServer.size(), 1u);
}

// The allocation is refreshed 60 s before it lapses, by what the server granted; releasing sends
// lifetime 0.
TEST_F(TurnClientTest, RefreshAndRelease) {
  const int64_t t0 = now;
  allocate(600);
  // 600 s granted less the margin of 60 s.
  EXPECT_EQ(client.nextWakeUs(), t0 + 540 * kSecond);
  advanceTo(t0 + 539 * kSecond);
  EXPECT_TRUE(out.toServer.empty());
  advanceTo(t0 + 540 * kSecond);
  Parsed refresh = takeOne();
  ASSERT_TRUE(refresh.m);
  EXPECT_TRUE(refresh.m->is(Method::kRefresh, MessageClass::kRequest));
  EXPECT_EQ(refresh.m->u32(attr::kLifetime), 600u);
  EXPECT_TRUE(refresh.m->integrityValid(key()));
  // A stale nonce on the refresh is retried with the new one.
  feed(challenge(*refresh.m, 438, "nonce-2"));
  refresh = takeOne();
  EXPECT_EQ(refresh.m->text(attr::kNonce), "nonce-2");
  // The server grants 300 s where 600 were asked. The next refresh follows the grant: 300 - 60 =
  // 240 s after this answer, which came at 540 s.
  feed(answer(
      *refresh.m, MessageClass::kSuccess, [](MessageBuilder& b) { b.addU32(attr::kLifetime, 300); }, key()));
  EXPECT_EQ(eventKinds(), std::vector<TurnEventKind>{TurnEventKind::kRefreshed});
  EXPECT_EQ(client.nextWakeUs(), t0 + (540 + 240) * kSecond);

  out = {};
  client.release(now, out);
  const Parsed release = takeOne();
  EXPECT_TRUE(release.m->is(Method::kRefresh, MessageClass::kRequest));
  EXPECT_EQ(release.m->u32(attr::kLifetime), 0u);
  // The state changes as soon as the release is sent, without waiting for the server's answer.
  EXPECT_EQ(client.state(), TurnState::kReleased);
  feed(plainSuccess(*release.m));
  EXPECT_EQ(eventKinds(), std::vector<TurnEventKind>{TurnEventKind::kReleased});
  EXPECT_EQ(client.nextWakeUs(), std::numeric_limits<int64_t>::max());
}

// The refresh comes before the granted lifetime ends, never sooner than 5 s (a server granting
// almost nothing must not draw a stream of refreshes).
TEST_F(TurnClientTest, RefreshTimeFollowsTheGrantedLifetime) {
  struct Case {
    uint32_t granted;
    int64_t refreshAfterS;
  };
  // Long grants are refreshed 60 s early: 600 gives 540 and 3600 gives 3540. A grant of 100 s is
  // refreshed at half its time, 50 s, where the margin would give 40. The floor of 5 s decides for
  // 0 and 1, even though the grant has lapsed by then.
  for (const Case& c :
       {Case{0, 5}, Case{1, 5}, Case{10, 5}, Case{100, 50}, Case{600, 540}, Case{3600, 3540}}) {
    client = TurnClient(makeConfig());
    out = {};
    allocate(c.granted);
    EXPECT_EQ(client.nextWakeUs(), now + c.refreshAfterS * kSecond) << c.granted;
  }
}

TEST_F(TurnClientTest, UnansweredRefreshLosesTheAllocation) {
  allocate(600);
  advanceTo(client.nextWakeUs());
  // The refresh is dropped unanswered. The loop then steps from one wake time to the next until
  // the client leaves kAllocated.
  out = {};
  while (client.state() == TurnState::kAllocated) advanceTo(client.nextWakeUs());
  EXPECT_EQ(client.state(), TurnState::kFailed);
  EXPECT_EQ(eventKinds(), std::vector<TurnEventKind>{TurnEventKind::kFailed});
}

// A peer added before the allocation waits for it; then its IP is permitted and a channel bound,
// data goes in Send indications until the binding is confirmed and in ChannelData after.
TEST_F(TurnClientTest, PeerPermissionChannelAndData) {
  const TransportAddress peer = v4(127, 0, 0, 1, 41000);
  // Nothing may be sent for the peer yet: takeOne() below expects the Allocate to be the only
  // datagram.
  client.addPeer(peer, now, out);
  client.start(now, out);
  Parsed first = takeOne();
  feed(challenge(*first.m, 401, "nonce-1"));
  Parsed second = takeOne();
  // The clock stands still until the refresh checks, so the permission, both channels and the
  // allocation all date from t0.
  const int64_t t0 = now;
  feed(allocated(*second.m, 600, key()));
  ASSERT_EQ(out.toServer.size(), 2u);
  // The permission request comes first and the channel binding second; the lines below rely on
  // that order.
  const Parsed permission(out.toServer[0]);
  const Parsed bind(out.toServer[1]);
  out = {};
  ASSERT_TRUE(permission.m && bind.m);
  EXPECT_TRUE(permission.m->is(Method::kCreatePermission, MessageClass::kRequest));
  // Only the IP is compared, because a permission covers an address whatever the port.
  EXPECT_EQ(permission.m->xorAddress(attr::kXorPeerAddress)->ip, peer.ip);
  EXPECT_TRUE(permission.m->integrityValid(key()));
  EXPECT_TRUE(bind.m->is(Method::kChannelBind, MessageClass::kRequest));
  EXPECT_EQ(bind.m->channelNumber(), kFirstChannel);
  EXPECT_EQ(bind.m->xorAddress(attr::kXorPeerAddress), peer);

  const Bytes payload = {0x9f, 0x00, 0x41, 0xfe, 0x13};  // ciphertext-like
  ASSERT_TRUE(client.sendToPeer(peer, payload, out));
  const Parsed send = takeOne();
  ASSERT_TRUE(send.m);
  EXPECT_TRUE(send.m->is(Method::kSend, MessageClass::kIndication));
  EXPECT_EQ(send.m->xorAddress(attr::kXorPeerAddress), peer);
  EXPECT_EQ(Bytes(send.m->find(attr::kData)->begin(), send.m->find(attr::kData)->end()), payload);
  EXPECT_FALSE(client.sendToPeer(v4(127, 0, 0, 2, 1), payload, out));       // not added
  EXPECT_FALSE(client.sendToPeer(peer, Bytes(kMaxPeerDatagram + 1), out));  // length field would wrap
  EXPECT_TRUE(out.toServer.empty());

  feed(plainSuccess(*permission.m));
  feed(plainSuccess(*bind.m));
  EXPECT_EQ(eventKinds(),
            (std::vector<TurnEventKind>{TurnEventKind::kPermissionInstalled, TurnEventKind::kChannelBound}));
  EXPECT_EQ(client.boundChannel(peer), kFirstChannel);
  ASSERT_TRUE(client.sendToPeer(peer, payload, out));
  // A ChannelData header of 4 bytes and the 5-byte payload padded to 8. A Send indication would be
  // larger, with its 20-byte header and attributes.
  EXPECT_EQ(takeOne().bytes->size(), 4u + 8u);
  EXPECT_EQ(out.toServer.size(), 0u);
  client.sendToPeer(peer, payload, out);
  EXPECT_EQ(out.toServer.at(0), encodeChannelData(kFirstChannel, payload));
  out = {};

  // Inbound: the bound channel and Data indications from the permitted IP (any port) arrive.
  feed(encodeChannelData(kFirstChannel, payload));
  feed(encodeChannelData(kFirstChannel + 1, payload));  // no such channel
  const TransportAddress samePortless = v4(127, 0, 0, 1, 42000);
  const TransportAddress stranger = v4(127, 0, 0, 9, 41000);
  for (const auto& from : {samePortless, stranger}) {
    // Data indications are neither requests nor signed. The client decides by the peer address
    // alone, so the one from an IP without a permission is dropped.
    feed(MessageBuilder(Method::kData, MessageClass::kIndication, TransactionId{})
             .addXorAddress(attr::kXorPeerAddress, from)
             .add(attr::kData, payload)
             .finish());
  }
  ASSERT_EQ(out.fromPeers.size(), 2u);
  // ChannelData holds only a channel number, so the client has to look up the peer that the
  // channel was bound to.
  EXPECT_EQ(out.fromPeers[0].peer, peer);
  EXPECT_EQ(out.fromPeers[0].data, payload);
  EXPECT_EQ(out.fromPeers[1].peer, samePortless);
  // Clears the received data as well, so the checks that follow start from an empty output.
  out = {};

  // A second peer on the same IP needs no new permission, only its own channel.
  const TransportAddress peer2 = v4(127, 0, 0, 1, 41001);
  client.addPeer(peer2, now, out);
  const Parsed bind2 = takeOne();
  EXPECT_TRUE(bind2.m->is(Method::kChannelBind, MessageClass::kRequest));
  EXPECT_EQ(bind2.m->channelNumber(), kFirstChannel + 1);
  feed(plainSuccess(*bind2.m));
  out = {};

  // Refreshes: the permission after 240 s, the channels after 540 s, the allocation after 540 s.
  advanceTo(t0 + 239 * kSecond);
  EXPECT_TRUE(out.toServer.empty());
  advanceTo(t0 + 240 * kSecond);
  const Parsed permRefresh = takeOne();
  EXPECT_TRUE(permRefresh.m->is(Method::kCreatePermission, MessageClass::kRequest));
  feed(plainSuccess(*permRefresh.m));
  EXPECT_TRUE(out.events.empty());  // installed already: no second event
  // The renewed permission is due again 240 s later, still ahead of the channels and the
  // allocation at 540 s.
  EXPECT_EQ(client.nextWakeUs(), t0 + 480 * kSecond);
  advanceTo(t0 + 480 * kSecond);
  // Answering this refresh too keeps its retransmissions out of the datagrams counted at 540 s.
  feed(plainSuccess(*takeOne().m));
  advanceTo(t0 + 540 * kSecond);
  int binds = 0;
  int refreshes = 0;
  // Both channels and the allocation fall due in the same poll. The datagrams are counted by
  // method, so their order does not matter.
  for (const auto& d : out.toServer) {
    const Parsed p(d);
    binds += p.m->is(Method::kChannelBind, MessageClass::kRequest);
    refreshes += p.m->is(Method::kRefresh, MessageClass::kRequest);
  }
  EXPECT_EQ(binds, 2);
  EXPECT_EQ(refreshes, 1);
}

TEST_F(TurnClientTest, RefusedPermissionIsReported) {
  allocate();
  const TransportAddress peer = v4(10, 0, 0, 1, 5000);
  client.addPeer(peer, now, out);
  // A permission request and a channel binding. Only the first is answered below, with a signed
  // refusal.
  ASSERT_EQ(out.toServer.size(), 2u);
  const Parsed permission(out.toServer[0]);
  out = {};
  feed(answer(
      *permission.m, MessageClass::kError,
      [](MessageBuilder& b) {
        b.addErrorCode({403, "Forbidden IP"});
      },
      key()));
  ASSERT_EQ(eventKinds(), std::vector<TurnEventKind>{TurnEventKind::kPermissionFailed});
  EXPECT_EQ(out.events[0].errorCode, 403);
  // A refused peer costs only that peer: the allocation stays up and can serve others.
  EXPECT_EQ(client.state(), TurnState::kAllocated);
}

}  // namespace
}  // namespace p2ptest
