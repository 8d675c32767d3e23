// Addresses in the datagrams: IPv4 messages keep the bytes older peers read (pinned here byte by
// byte), either family round-trips through every message that carries an address, malformed
// IPv6 blocks are refused, and ends that read no IPv6 are told none.
#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <string>
#include <vector>

#include "server/server.h"
#include "wire/messages.h"

namespace p2ptest {
namespace {

using p2p::net::Address;
using p2p::wire::Bytes;
using p2p::wire::TurnGrant;

// Puts last in the final byte of 2001:db8::, the prefix reserved for documentation, so v6(1, 5000)
// is [2001:db8::1]:5000 and calls with different last bytes give different addresses.
Address v6(uint8_t last, uint16_t port) {
  std::array<uint8_t, 16> b = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
  return Address::fromIp6(b, port);
}

p2p::wire::Key keyOf(uint8_t fill) {
  p2p::wire::Key k{};
  k.fill(fill);
  return k;
}

// Hand-written byte strings, so a change to the encoder cannot move the expectation with it.
struct Pin {
  Bytes bytes;
  Pin& u8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Pin& n(size_t count, uint8_t v) {
    bytes.insert(bytes.end(), count, v);
    return *this;
  }
  // Writes exactly width bytes: a shorter string is filled up with zeros and a longer one is cut
  // without an error. The 11 characters of kDid at width 24 are followed by 13 zeros.
  Pin& text(const std::string& s, size_t width) {
    for (size_t i = 0; i < width; ++i) bytes.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
    return *this;
  }
  Pin& list(std::initializer_list<uint8_t> values) {
    bytes.insert(bytes.end(), values);
    return *this;
  }
  // Authenticates whatever has been appended so far, so it has to be the last link of the chain; a
  // field added after it would not be covered. The key must hold 32 bytes, which is what libsodium
  // reads.
  Pin& hmac(const p2p::wire::Key& key) {
    std::array<uint8_t, 32> mac{};
    crypto_auth_hmacsha256(mac.data(), bytes.data(), bytes.size(), key.data());
    bytes.insert(bytes.end(), mac.begin(), mac.end());
    return *this;
  }
};

constexpr const char* kDid = "VOXA-WIRE-6";

TEST(WireAddresses, Ipv4MessagesKeepTheirOldBytes) {
  // sodium_init returns 1 when an earlier test in the same process already initialised it, so the
  // check is for not negative instead of zero.
  ASSERT_GE(sodium_init(), 0);
  const auto secret = keyOf(9);

  p2p::wire::Register reg;
  reg.did = kDid;
  reg.cookie.fill(0xc0);
  reg.flags = p2p::wire::kFlagRelayOnly;
  // Addresses are given as integers and go out high byte first: 0xc0a80107 becomes 192, 168, 1, 7
  // and port 0x1234 becomes 0x12, 0x34.
  reg.local = Address{0xc0a80107, 0x1234};
  EXPECT_EQ(reg.encodeSigned(secret), Pin()
                                          .list({'V', 'X', 1, 0x03})
                                          .text(kDid, 24)
                                          .n(32, 0xc0)
                                          .u8(0x01)
                                          .list({192, 168, 1, 7, 0x12, 0x34})
                                          .hmac(secret)
                                          .bytes);

  p2p::wire::RegAck ack;
  ack.did = kDid;
  ack.cookie.fill(0xc1);
  ack.status = p2p::wire::RegStatus::kAccepted;
  ack.publicAddress = Address{0xcb007105, 40000};
  ack.ttlMs = 20000;
  // Port 40000 is 0x9c40 and takes two bytes; ttlMs takes four, so 20000 (0x4e20) has two leading
  // zeros.
  EXPECT_EQ(ack.encodeSigned(&secret), Pin()
                                           .list({'V', 'X', 1, 0x04})
                                           .text(kDid, 24)
                                           .n(32, 0xc1)
                                           .u8(0)
                                           .list({203, 0, 113, 5, 0x9c, 0x40})
                                           .list({0, 0, 0x4e, 0x20})
                                           .hmac(secret)
                                           .bytes);

  p2p::wire::Lookup lookup;
  lookup.nonce = 0x0102030405060708;
  lookup.did = kDid;
  lookup.flags = 0;
  lookup.local = Address{0x0a000002, 80};
  lookup.viewerKey = keyOf(0x11);
  lookup.cookie.fill(0x22);
  EXPECT_EQ(lookup.encode(), Pin()
                                 .list({'V', 'X', 1, 0x10, 1, 2, 3, 4, 5, 6, 7, 8})
                                 .text(kDid, 24)
                                 .u8(0)
                                 .list({10, 0, 0, 2, 0, 80})
                                 .n(32, 0x11)
                                 .n(32, 0x22)
                                 .bytes);

  // The sealed ones: what is inside the seal.
  p2p::wire::Invite invite;
  invite.sessionId = 0x1122334455667788;
  invite.flags = 0;
  invite.viewerPublic = Address{0xc6336401, 5000};
  invite.viewerLocal = Address{0xc0a80002, 5001};
  invite.did = kDid;
  invite.registration.fill(0x33);
  invite.sessionKey = keyOf(0x44);
  Bytes inviteBody;
  // The seal starts after the clear header, hence the offset kHeaderSize. ASSERT stops the test
  // when opening fails, so the comparison below does not run on an unfilled body.
  ASSERT_TRUE(
      p2p::wire::openWithKey(invite.encodeSealed(keyOf(1)), p2p::wire::kHeaderSize, keyOf(1), &inviteBody));
  EXPECT_EQ(inviteBody, Pin()
                            .list({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0})
                            .list({198, 51, 100, 1, 0x13, 0x88, 192, 168, 0, 2, 0x13, 0x89})
                            .text(kDid, 24)
                            .n(32, 0x33)
                            .n(32, 0x44)
                            .bytes);

  // Fresh key pairs make the sealed reply differ from run to run, so the opened body is what can
  // be pinned.
  const auto viewer = p2p::wire::newBoxKeyPair();
  const auto server = p2p::wire::newBoxKeyPair();
  p2p::wire::LookupReply reply;
  reply.nonce = 42;
  reply.status = p2p::wire::LookupStatus::kFound;
  reply.sessionId = 9;
  reply.devicePublic = Address{0xcb007105, 40000};
  reply.deviceLocal = Address{0xc0a80107, 40001};
  reply.viewerPublic = Address{0xc6336401, 5000};
  reply.sessionKey = keyOf(0x55);
  Bytes replyBody;
  // The server seals with the viewer's public key and its own secret key; the viewer opens with
  // the opposite halves. The sealed part begins 13 bytes in, after the clear bytes that the sum
  // counts.
  ASSERT_TRUE(p2p::wire::boxOpen(reply.encodeSealed(viewer.publicKey, server.secretKey), 4 + 8 + 1,
                                 server.publicKey, viewer.secretKey, &replyBody));
  // The first 18 bytes are the nonce 42 in eight, a single zero, the session id 9 in eight and
  // another zero. Three addresses of six bytes and the key follow, 68 bytes together.
  EXPECT_EQ(replyBody, Pin()
                           .list({0, 0, 0, 0, 0, 0, 0, 42, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0})
                           .list({203, 0, 113, 5, 0x9c, 0x40, 192, 168, 1, 7, 0x9c, 0x41})
                           .list({198, 51, 100, 1, 0x13, 0x88})
                           .n(32, 0x55)
                           .bytes);
}

// One set of addresses for every field of every message.
struct AddressSet {
  // Becomes the suffix of the test's name, where GoogleTest accepts letters, digits and
  // underscores.
  const char* name;
  Address a, b, c;
  std::optional<Address> turnServer;
};

class WireAddressRoundTrip : public ::testing::TestWithParam<AddressSet> {};

// Encodes five messages in turn, decodes the bytes and compares with the values put in. The flags
// are compared too, because the mark for an IPv6 block must not reach the caller.
TEST_P(WireAddressRoundTrip, EveryMessageCarriesEitherFamily) {
  ASSERT_GE(sodium_init(), 0);
  const AddressSet& s = GetParam();
  const auto secret = keyOf(9);
  std::optional<TurnGrant> grant;
  if (s.turnServer) grant = TurnGrant{*s.turnServer, "1700000600:vx-1-v", "pw"};

  p2p::wire::Register reg;
  reg.did = kDid;
  reg.flags = p2p::wire::kFlagReadsIpv6 | p2p::wire::kFlagRelayOnly;
  reg.local = s.a;
  const Bytes regBytes = reg.encodeSigned(secret);
  p2p::wire::ByteReader regReader(regBytes);
  // readHeader moves the reader past the header, so it must run before decode, which starts at the
  // first field.
  ASSERT_TRUE(p2p::wire::readHeader(regReader));
  p2p::wire::Mac mac{};
  // decode is given no secret and so cannot check the tag; it hands the tag out, and verify below
  // works on the whole datagram instead.
  const auto regBack = p2p::wire::Register::decode(regReader, &mac);
  ASSERT_TRUE(regBack);
  EXPECT_EQ(regBack->local, s.a);
  EXPECT_EQ(regBack->flags, reg.flags);
  EXPECT_TRUE(p2p::wire::Register::verify(regBytes, secret));

  p2p::wire::RegAck ack;
  ack.did = kDid;
  ack.status = p2p::wire::RegStatus::kAccepted;
  ack.publicAddress = s.b;
  ack.ttlMs = 7;
  const Bytes ackBytes = ack.encodeSigned(&secret);
  p2p::wire::ByteReader ackReader(ackBytes);
  ASSERT_TRUE(p2p::wire::readHeader(ackReader));
  const auto ackBack = p2p::wire::RegAck::decode(ackReader);
  ASSERT_TRUE(ackBack);
  EXPECT_EQ(ackBack->publicAddress, s.b);
  EXPECT_EQ(ackBack->ttlMs, 7u);
  EXPECT_TRUE(p2p::wire::RegAck::verify(ackBytes, secret));

  p2p::wire::Lookup lookup;
  lookup.nonce = 5;
  lookup.did = kDid;
  lookup.flags = p2p::wire::kFlagReadsIpv6;
  lookup.local = s.c;
  lookup.cookie.fill(1);
  const Bytes lookupBytes = lookup.encode();
  p2p::wire::ByteReader lookupReader(lookupBytes);
  ASSERT_TRUE(p2p::wire::readHeader(lookupReader));
  const auto lookupBack = p2p::wire::Lookup::decode(lookupReader);
  ASSERT_TRUE(lookupBack);
  EXPECT_EQ(lookupBack->local, s.c);
  EXPECT_EQ(lookupBack->flags, lookup.flags);
  EXPECT_EQ(lookupBack->cookie, lookup.cookie);

  p2p::wire::Invite invite;
  invite.sessionId = 77;
  invite.flags = p2p::wire::kFlagRelayOnly;
  invite.viewerPublic = s.a;
  invite.viewerLocal = s.b;
  invite.did = kDid;
  invite.sessionKey = keyOf(3);
  invite.turn = grant;
  const Bytes inviteBytes = invite.encodeSealed(keyOf(1));
  EXPECT_LE(inviteBytes.size(), p2p::wire::kMaxDatagram);
  const auto inviteBack = p2p::wire::Invite::decode(inviteBytes, keyOf(1));
  ASSERT_TRUE(inviteBack);
  EXPECT_EQ(inviteBack->viewerPublic, s.a);
  EXPECT_EQ(inviteBack->viewerLocal, s.b);
  EXPECT_EQ(inviteBack->flags, invite.flags) << "the block's flag is the codec's own";
  EXPECT_EQ(inviteBack->turn, grant);
  EXPECT_EQ(inviteBack->did, kDid);
  EXPECT_EQ(inviteBack->sessionKey, invite.sessionKey);

  const auto viewer = p2p::wire::newBoxKeyPair();
  const auto server = p2p::wire::newBoxKeyPair();
  p2p::wire::LookupReply reply;
  reply.nonce = 5;
  reply.status = p2p::wire::LookupStatus::kFound;
  reply.sessionId = 77;
  reply.devicePublic = s.a;
  reply.deviceLocal = s.b;
  reply.viewerPublic = s.c;
  reply.sessionKey = keyOf(4);
  reply.turn = grant;
  const auto replyBack = p2p::wire::LookupReply::decode(
      reply.encodeSealed(viewer.publicKey, server.secretKey), server.publicKey, viewer.secretKey);
  ASSERT_TRUE(replyBack);
  EXPECT_EQ(replyBack->devicePublic, s.a);
  EXPECT_EQ(replyBack->deviceLocal, s.b);
  EXPECT_EQ(replyBack->viewerPublic, s.c);
  EXPECT_EQ(replyBack->turn, grant);
  EXPECT_EQ(replyBack->sessionKey, reply.sessionKey);
  // The test leaves reply.flags alone, so zero here means that nothing added while encoding
  // reaches the caller.
  EXPECT_EQ(replyBack->flags, 0);
}

// In mixed, an IPv4 field sits next to IPv6 ones in the same message, and ipv6_unset_beside checks
// that an unset address comes back unset. Port 65535 is the largest that fits two bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, WireAddressRoundTrip,
    ::testing::Values(AddressSet{"all_ipv4", Address{0x0a000001, 1}, Address{0x0a000002, 2},
                                 Address{0x0a000003, 3}, std::nullopt},
                      AddressSet{"all_ipv6", v6(1, 1), v6(2, 2), v6(3, 3), std::nullopt},
                      AddressSet{"mixed", v6(1, 1), Address{0x0a000002, 2}, v6(3, 65535), std::nullopt},
                      AddressSet{"ipv6_unset_beside", v6(1, 1), Address{}, Address{}, std::nullopt},
                      AddressSet{"ipv4_with_ipv6_turn", Address{0x0a000001, 1}, Address{},
                                 Address{0x0a000003, 3}, v6(9, 3478)},
                      AddressSet{"ipv6_with_ipv4_turn", v6(1, 1), v6(2, 2), v6(3, 3),
                                 Address{0x7f000001, 3478}}),
    [](const auto& info) { return std::string(info.param.name); });

// An Invite body as the encoder lays it out, with the block's entries given by hand.
Bytes inviteWithBlock(uint8_t flags, Address viewerPublic, std::vector<std::array<uint8_t, 16>> block,
                      bool withGrant) {
  // Writes the fields in the encoder's order, but takes flags, block and grant separately so that
  // a case can make them contradict each other.
  Bytes body;
  p2p::wire::ByteWriter w(body);
  w.u64(77);
  w.u8(flags);
  // Just the IPv4 half of the address is written. An ip of 0 with port 5000 leaves the address to
  // the block, while the port keeps its place here.
  w.u32(viewerPublic.ip);
  w.u16(viewerPublic.port);
  w.u32(0);
  w.u16(0);
  Pin did;
  did.text(kDid, 24);
  w.raw(did.bytes);
  w.raw(Bytes(32, 0x33));
  w.raw(Bytes(32, 0x44));
  // The entries stand for viewerPublic, viewerLocal and the TURN server in that order, 16 bytes
  // each; a vector of two yields a truncated block.
  for (const auto& entry : block) w.raw(entry);
  // The grant follows the block. Its ip is 0 because the server's address is the third entry, and
  // each credential has a length byte in front.
  if (withGrant) {
    w.u32(0);
    w.u16(3478);
    w.u8(2);
    w.raw(Bytes{'u', 'u'});
    w.u8(2);
    w.raw(Bytes{'p', 'p'});
  }
  Bytes header;
  p2p::wire::ByteWriter h(header);
  p2p::wire::writeHeader(h, p2p::wire::MsgType::kInvite);
  // The seal is made with the key the test decodes with, so a refusal comes from the contents of
  // the body and not from a failed opening.
  return p2p::wire::sealWithKey(header, body, keyOf(1));
}

TEST(WireAddresses, MalformedIpv6BlocksAreRefused) {
  ASSERT_GE(sodium_init(), 0);
  const std::array<uint8_t, 16> none{};
  const std::array<uint8_t, 16> doc = v6(1, 0).ip6;
  std::array<uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 10;
  const uint8_t block = p2p::wire::kFlagIpv6Block;
  struct Case {
    const char* name;
    Bytes datagram;
    // True for the two well-formed layouts. Each refused case differs from one of them in a single
    // respect, which shows that the helper's layout is not itself the reason for a refusal.
    bool decodes;
  } cases[] = {
      {"well_formed", inviteWithBlock(block, Address{0, 5000}, {doc, none, none}, false), true},
      {"well_formed_turn", inviteWithBlock(block, Address{0, 5000}, {doc, none, doc}, true), true},
      {"entry_beside_an_ipv4_field",
       inviteWithBlock(block, Address{0x0a000001, 5000}, {doc, none, none}, false), false},
      {"mapped_ipv4_entry", inviteWithBlock(block, Address{0, 5000}, {mapped, none, none}, false), false},
      {"block_cut_short", inviteWithBlock(block, Address{0, 5000}, {doc, none}, false), false},
      {"turn_entry_without_grant", inviteWithBlock(block, Address{0, 5000}, {doc, none, doc}, false), false},
      {"block_without_its_flag", inviteWithBlock(0, Address{0, 5000}, {doc, none, none}, false), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = p2p::wire::Invite::decode(c.datagram, keyOf(1));
    ASSERT_EQ(decoded.has_value(), c.decodes);
    if (decoded) {
      // The address from the block and port 5000 from the fixed field have to come together again.
      EXPECT_EQ(decoded->viewerPublic, v6(1, 5000));
    }
  }
}

// Works on the plain structs before encoding, so neither sodium nor keys are needed. withoutIpv6
// treats the fields independently: IPv4 ones in the same message stay as they were.
TEST(WireAddresses, EndsThatReadNoIpv6AreToldNone) {
  p2p::wire::Invite invite;
  invite.viewerPublic = v6(1, 5000);
  invite.viewerLocal = Address{0x0a000001, 5001};
  invite.turn = TurnGrant{v6(9, 3478), "u", "p"};
  p2p::server::withoutIpv6(&invite);
  EXPECT_FALSE(invite.viewerPublic.isSet()) << "unset: the device takes the relay";
  EXPECT_EQ(invite.viewerLocal, (Address{0x0a000001, 5001}));
  // An IPv6 TURN server takes the whole grant with it, the credentials included.
  EXPECT_FALSE(invite.turn);

  p2p::wire::LookupReply reply;
  reply.devicePublic = Address{0x0a000002, 1};
  reply.deviceLocal = v6(2, 2);
  reply.viewerPublic = v6(3, 3);
  reply.turn = TurnGrant{Address{0x7f000001, 3478}, "u", "p"};
  p2p::server::withoutIpv6(&reply);
  EXPECT_EQ(reply.devicePublic, (Address{0x0a000002, 1}));
  EXPECT_FALSE(reply.deviceLocal.isSet());
  EXPECT_FALSE(reply.viewerPublic.isSet());
  EXPECT_TRUE(reply.turn) << "an IPv4 TURN server stays";
}

}  // namespace
}  // namespace p2ptest
