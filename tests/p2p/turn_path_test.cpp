// A viewer's path choice while setting up (direct within the direct attempt, TURN when ready,
// the server's relay when TURN failed or was not ready in time, relay-only sessions at once), the
// hand-over messages' bodies, and which datagrams count as the TURN server's.
#include "transport/turn_path.h"

#include <gtest/gtest.h>

namespace p2ptest {
namespace {

using p2p::transport::choosePath;
using p2p::transport::PathChoice;
using p2p::transport::TurnReadiness;
using p2p::wire::Bytes;

// Length of the direct attempt in these cases: 1.5 s, in microseconds.
constexpr int64_t kAttemptUs = 1'500'000;

TEST(TurnPathChoiceTest, DirectWinsWithinTheAttemptTurnBeforeTheServerRelay) {
  struct Case {
    const char* name;
    bool directAllowed;
    TurnReadiness turn;
    // Time since set-up began, passed in as a plain number, so the cases need no clock and can sit
    // right at the limit.
    int64_t sinceUs;
    PathChoice expected;
  };
  // The limit is inclusive: at 1,499,999 us a ready TURN path still waits, at 1,500,000 it is
  // taken. Relay-only sessions have no direct path to wait for, so the limit matters to them only
  // while TURN is pending: they wait at 1,000,000 us and fall back to the server's relay at
  // 1,500,000.
  const Case cases[] = {
      // Direct allowed: nothing before the attempt is over, however ready TURN is.
      {"direct_no_turn_early", true, TurnReadiness::kNone, 100'000, PathChoice::kWait},
      {"direct_turn_ready_early", true, TurnReadiness::kReady, 1'499'999, PathChoice::kWait},
      {"direct_turn_failed_early", true, TurnReadiness::kFailed, 10'000, PathChoice::kWait},
      {"direct_no_turn_over", true, TurnReadiness::kNone, kAttemptUs, PathChoice::kServerRelay},
      {"direct_turn_ready_over", true, TurnReadiness::kReady, kAttemptUs, PathChoice::kTurn},
      {"direct_turn_pending_over", true, TurnReadiness::kPending, kAttemptUs, PathChoice::kServerRelay},
      {"direct_turn_failed_over", true, TurnReadiness::kFailed, 2'000'000, PathChoice::kServerRelay},
      // Relay only: TURN at once when ready, the server's relay at once when it failed.
      {"relay_only_turn_ready", false, TurnReadiness::kReady, 0, PathChoice::kTurn},
      {"relay_only_turn_pending", false, TurnReadiness::kPending, 1'000'000, PathChoice::kWait},
      {"relay_only_turn_pending_over", false, TurnReadiness::kPending, kAttemptUs, PathChoice::kServerRelay},
      {"relay_only_turn_failed", false, TurnReadiness::kFailed, 0, PathChoice::kServerRelay},
      {"relay_only_no_turn", false, TurnReadiness::kNone, 0, PathChoice::kServerRelay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choosePath(c.directAllowed, c.turn, c.sinceUs, kAttemptUs), c.expected);
  }
}

TEST(TurnPathHandOverTest, BodiesRoundTripAndMalformedOnesAreRefused) {
  // Port 30001 is 0x7531, so this offer has the same bytes as the "offer" case in the table below:
  // family 4, the address 7f 00 00 01, then 75 31.
  const p2p::transport::TurnOffer offer{{0x7f000001, 30001}};
  const Bytes offerBody = offer.encode();
  p2p::wire::ByteReader offerReader(offerBody);
  const auto decodedOffer = p2p::transport::TurnOffer::decode(offerReader);
  ASSERT_TRUE(decodedOffer);
  EXPECT_EQ(decodedOffer->relayed, offer.relayed);
  // The same message with the longer address form; the family byte tells the decoder which of the
  // two follows.
  const p2p::transport::TurnOffer offer6{p2p::net::ipv6Loopback(30001)};
  const Bytes offer6Body = offer6.encode();
  p2p::wire::ByteReader offer6Reader(offer6Body);
  const auto decodedOffer6 = p2p::transport::TurnOffer::decode(offer6Reader);
  ASSERT_TRUE(decodedOffer6);
  EXPECT_EQ(decodedOffer6->relayed, offer6.relayed);

  // The two addresses differ in role: an offer names the relayed address, an answer the device's
  // public one, behind a flag that says whether the offer was accepted.
  const p2p::transport::TurnAnswer answer{true, {0x0a000002, 5000}};
  const Bytes answerBody = answer.encode();
  p2p::wire::ByteReader answerReader(answerBody);
  const auto decodedAnswer = p2p::transport::TurnAnswer::decode(answerReader);
  ASSERT_TRUE(decodedAnswer);
  EXPECT_TRUE(decodedAnswer->accepted);
  EXPECT_EQ(decodedAnswer->devicePublic, answer.devicePublic);

  struct Case {
    const char* name;
    bool isOffer;
    Bytes body;
    bool ok;
  };
  // An offer is a family byte, 4 or 16 address bytes and a two-byte port, high byte first: 7 or 19
  // bytes in all, with nothing after them. offer_v6_short has 15 address bytes, so the port would
  // run past the end. An answer puts a flag of 0 or 1 in front. The all-zero address is allowed
  // only with flag 0: declined passes, while accepted_without_address carries the same address
  // with flag 1 and is refused.
  const Case cases[] = {
      {"offer", true, {4, 0x7f, 0, 0, 1, 0x75, 0x31}, true},
      {"offer_short", true, {4, 0x7f, 0, 0, 1, 0x75}, false},
      {"offer_trailing", true, {4, 0x7f, 0, 0, 1, 0x75, 0x31, 0}, false},
      {"offer_port_zero", true, {4, 0x7f, 0, 0, 1, 0, 0}, false},
      {"offer_ip_zero", true, {4, 0, 0, 0, 0, 0x75, 0x31}, false},
      {"offer_unknown_family", true, {5, 0x7f, 0, 0, 1, 0x75, 0x31}, false},
      {"offer_v6", true, {6, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x75, 0x31}, true},
      {"offer_v6_short", true, {6, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x75, 0x31}, false},
      {"offer_v6_no_host", true, {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x75, 0x31}, false},
      {"declined", false, {0, 4, 0, 0, 0, 0, 0, 0}, true},
      {"answer_bad_flag", false, {2, 4, 0x7f, 0, 0, 1, 0x75, 0x31}, false},
      {"accepted_without_address", false, {1, 4, 0, 0, 0, 0, 0, 0}, false},
      {"accepted_unknown_family", false, {1, 5, 0x7f, 0, 0, 1, 0x75, 0x31}, false},
      {"answer_short", false, {1, 4, 0x7f, 0, 0, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoding moves the reader along, so each case gets its own.
    p2p::wire::ByteReader r(c.body);
    const bool ok = c.isOffer ? p2p::transport::TurnOffer::decode(r).has_value()
                              : p2p::transport::TurnAnswer::decode(r).has_value();
    EXPECT_EQ(ok, c.ok);
  }
}

TEST(TurnPathDemultiplexTest, OnlyStunAndChannelDataFromTheTurnServerAreItsOwn) {
  // The two addresses differ in the port alone, so matching on the IP would not be enough to pass.
  const p2p::net::Address turnServer{0x7f000001, 3478};
  const p2p::net::Address other{0x7f000001, 3479};
  struct Case {
    const char* name;
    p2p::net::Address from;
    uint8_t first;
    bool expected;
  };
  // The first byte decides. TURN's methods are small numbers, so the high byte of a STUN type
  // holds just a class bit: an Allocate request is 0x0003 and its success answer 0x0103, giving
  // 0x00 and 0x01. Channel numbers 0x4000 to 0x4FFF give 0x40 to 0x4F. 'V' is 0x56, above that
  // range, so the transport's own datagrams stay apart even when they come from the TURN server's
  // address.
  const Case cases[] = {
      {"stun_request_class", turnServer, 0x00, true}, {"stun_response_class", turnServer, 0x01, true},
      {"channel_first", turnServer, 0x40, true},      {"channel_last", turnServer, 0x4F, true},
      {"transport_own", turnServer, 'V', false},      {"above_channels", turnServer, 0x50, false},
      {"stun_other_bits", turnServer, 0x02, false},   {"stun_from_elsewhere", other, 0x01, false},
      {"channel_from_elsewhere", other, 0x40, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t data[] = {c.first, 0, 0, 0};
    EXPECT_EQ(p2p::transport::isTurnDatagram(turnServer, c.from, data), c.expected);
  }
  // Both addresses are equal here, so the sender check cannot be what refuses it: an empty
  // datagram has no first byte and must be turned down without reading one.
  EXPECT_FALSE(p2p::transport::isTurnDatagram({}, {}, std::span<const uint8_t>{}));
}

}  // namespace
}  // namespace p2ptest
