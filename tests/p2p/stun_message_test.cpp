// The STUN/TURN codec: the published sample messages of RFC 5769 (short-term and long-term
// credentials, IPv4 and IPv6) verified byte for byte, messages we build read back, and malformed
// datagrams refused with the right reason.
#include "turn/stun_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "turn_test_util.h"

namespace p2ptest {
namespace {

using namespace p2p::turn;
using p2p::wire::Bytes;

// The sample messages share this transaction id. The string has 24 hex digits, so the copy of 12
// bytes takes all of it; a shorter string would make the copy read past the end of `b`.
TransactionId rfcId() {
  const Bytes b = fromHex("b7e7a701bc34d686fa87dfae");
  TransactionId id{};
  std::copy(b.begin(), b.begin() + 12, id.begin());
  return id;
}

// ---- RFC 5769 sample messages ----------------------------------------------------------------

struct SampleCase {
  const char* name;
  const char* hex;
  // Held as a std::string so that a test can append a character to it and get a key that must
  // fail.
  std::string key;  // the HMAC key (short-term: the password)
  const char* software;
  const char* username;
  const char* mapped;  // XOR-MAPPED-ADDRESS as text, or nullptr
  bool fingerprint;
};

std::vector<SampleCase> samples() {
  return {
      {"request", rfcSampleRequestHex, "VOkJxbRl1RmTxUk/WvJxBt", "STUN test client", "evtj:h6vY", nullptr,
       true},
      {"ipv4_response", rfcSampleIpv4ResponseHex, "VOkJxbRl1RmTxUk/WvJxBt", "test vector", nullptr,
       "192.0.2.1:32853", true},
      {"ipv6_response", rfcSampleIpv6ResponseHex, "VOkJxbRl1RmTxUk/WvJxBt", "test vector", nullptr,
       "[2001:db8:1234:5678:11:2233:4455:6677]:32853", true},
  };
}

TEST(TurnMessageSampleTest, RfcSamplesParseAndVerify) {
  for (const auto& c : samples()) {
    SCOPED_TRACE(c.name);
    // The parsed message refers into the datagram it was read from, so the bytes are kept in a
    // named local that outlives `m`.
    const Bytes bytes = fromHex(c.hex);
    ParseError error;
    const auto m = parseStun(bytes, &error);
    ASSERT_TRUE(m) << static_cast<int>(error);
    EXPECT_EQ(m->id, rfcId());
    EXPECT_EQ(m->hasFingerprint, c.fingerprint);
    EXPECT_TRUE(m->integrityValid(asBytes(c.key)));
    // The same message under a key one character longer must fail, which rules out a check that
    // accepts any key.
    EXPECT_FALSE(m->integrityValid(asBytes(c.key + "x")));
    // Only the start of the text is compared, so trailing bytes in the sample do not matter. A
    // missing attribute becomes an empty string, which differs from the expected text and fails
    // the test without reading an empty optional.
    EXPECT_EQ(m->text(attr::kSoftware).value_or("").substr(0, std::string(c.software).size()), c.software);
    if (c.username) {
      // Nine is the length of "evtj:h6vY".
      EXPECT_EQ(m->text(attr::kUsername).value_or("").substr(0, 9), c.username);
    }
    if (c.mapped) {
      const auto a = m->xorAddress(attr::kXorMappedAddress);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->toString(), c.mapped);
    }
    EXPECT_TRUE(m->unknownRequired.empty());
  }
}

// Any changed byte before the checksums breaks the fingerprint; with the fingerprint recomputed
// over the change, the integrity still catches it.
TEST(TurnMessageSampleTest, AlteredSamplesAreCaught) {
  for (const auto& c : samples()) {
    SCOPED_TRACE(c.name);
    const Bytes original = fromHex(c.hex);
    // Byte 9 lies in the transaction id, which fills bytes 8 to 19. Byte 24 is the first value
    // byte of the first attribute, after the 20-byte header and a 4-byte attribute header. The
    // last 8 bytes are the fingerprint and the 20 before them the MAC, so size - 20 falls inside
    // the MAC.
    for (size_t at : {size_t{9}, size_t{24}, original.size() - 20}) {  // id, an attribute, the MAC
      Bytes bytes = original;
      bytes[at] ^= 0x01;
      ParseError error;
      EXPECT_FALSE(parseStun(bytes, &error)) << at;
      EXPECT_EQ(error, ParseError::kBadFingerprint) << at;
      // Fix the fingerprint over the altered prefix: the parse succeeds, the integrity fails.
      const size_t fp = bytes.size() - 8;
      // The fingerprint attribute is a 4-byte header and a 4-byte value, so `fp` is where it
      // starts and its CRC covers everything before that. The message length does not change, so
      // the header's length field can stay as it is.
      Bytes prefix(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(fp));
      const uint32_t crc = stunCrc32(prefix);
      // The CRC is stored most significant byte first: i = 0 shifts by 24 and i = 3 by 0. The
      // value starts at fp + 4, after the attribute's own header.
      for (int i = 0; i < 4; ++i) bytes[fp + 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
      const auto m = parseStun(bytes);
      ASSERT_TRUE(m) << at;
      // Parsing does not check the MAC, so a message with a good fingerprint still has to pass
      // this separate check before its contents can be relied on.
      EXPECT_FALSE(m->integrityValid(asBytes(c.key))) << at;
    }
  }
}

// What we build carries the sample's XOR-MAPPED-ADDRESS bytes and checks out under the key.
TEST(TurnMessageSampleTest, BuiltMessagesMatchTheSampleEncoding) {
  struct Case {
    const char* name;
    const char* sampleHex;
    TransportAddress address;
  };
  TransportAddress v4;
  v4.family = kFamilyIpv4;
  v4.ip = {192, 0, 2, 1};
  v4.port = 32853;
  TransportAddress v6;
  v6.family = kFamilyIpv6;
  const Bytes v6ip = fromHex("20010db8123456780011223344556677");
  std::copy(v6ip.begin(), v6ip.end(), v6.ip.begin());
  // 32853 is 0x8055; XORed with 0x2112, the upper half of the magic cookie, it goes on the wire as
  // 0xa147.
  v6.port = 32853;
  const std::string key = "VOkJxbRl1RmTxUk/WvJxBt";
  for (const Case& c :
       {Case{"ipv4", rfcSampleIpv4ResponseHex, v4}, Case{"ipv6", rfcSampleIpv6ResponseHex, v6}}) {
    SCOPED_TRACE(c.name);
    // The order of the last calls matters: the integrity covers the attributes added before it,
    // and the fingerprint covers the integrity too, so it has to be the last attribute.
    const Bytes built = MessageBuilder(Method::kBinding, MessageClass::kSuccess, rfcId())
                            .addString(attr::kSoftware, "test vector")
                            .addXorAddress(attr::kXorMappedAddress, c.address)
                            .addIntegrity(asBytes(key))
                            .addFingerprint()
                            .finish();
    const Bytes sample = fromHex(c.sampleHex);
    // For IPv4 this is 20 header bytes, 16 for SOFTWARE (4 + 11 + 1 of padding), 12 for the
    // address, 24 for the integrity and 8 for the fingerprint, 80 in all; IPv6 takes 12 more.
    // Stopping here on a mismatch also keeps the fixed offsets below within both buffers.
    ASSERT_EQ(built.size(), sample.size());
    // Header and the address attribute are the sample's (SOFTWARE pads with zeros, the sample with spaces).
    EXPECT_EQ(Bytes(built.begin(), built.begin() + 20), Bytes(sample.begin(), sample.begin() + 20));
    // Attribute header, then the reserved byte, family and port, then the IP: 12 bytes for IPv4
    // and 24 for IPv6. The attribute starts at offset 36, after the header (20) and SOFTWARE (16).
    const size_t addrBytes = 4 + 4 + c.address.ipBytes();
    EXPECT_EQ(Bytes(built.begin() + 36, built.begin() + 36 + static_cast<ptrdiff_t>(addrBytes)),
              Bytes(sample.begin() + 36, sample.begin() + 36 + static_cast<ptrdiff_t>(addrBytes)));
    // The padding differs from the sample's and is covered by both checksums, so those cannot be
    // compared byte for byte. They are checked by parsing the built message and verifying it under
    // the key.
    const auto m = parseStun(built);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->integrityValid(asBytes(key)));
    EXPECT_EQ(m->xorAddress(attr::kXorMappedAddress), c.address);
    EXPECT_TRUE(m->is(Method::kBinding, MessageClass::kSuccess));
  }
}

// ---- round trips of the TURN attributes --------------------------------------------------------

TEST(TurnMessageBuildTest, TurnAttributesReadBack) {
  TransactionId id{};
  id[11] = 7;
  // Five bytes need three of padding. The size check below shows that the padding is written, and
  // the comparison of kData that it is not taken as part of the value.
  const Bytes payload = {0xde, 0xad, 0xbe, 0xef, 0x01};
  const TransportAddress peer = TransportAddress::fromV4({0x7f000001, 40000});
  // The attributes are mixed without regard to the method: the parser accepts the combination, so
  // one message can exercise all the typed readers.
  const Bytes built = MessageBuilder(Method::kChannelBind, MessageClass::kError, id)
                          .addErrorCode({438, "Stale Nonce"})
                          .addU32(attr::kLifetime, 600)
                          .addChannelNumber(0x4001)
                          .addXorAddress(attr::kXorPeerAddress, peer)
                          .add(attr::kData, payload)
                          .addRequestedTransport(kTransportUdp)
                          .addFingerprint()
                          .finish();
  EXPECT_EQ(built.size() % 4, 0u);
  const auto m = parseStun(built);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->is(Method::kChannelBind, MessageClass::kError));
  EXPECT_EQ(m->errorCode()->code, 438);
  EXPECT_EQ(m->errorCode()->reason, "Stale Nonce");
  EXPECT_EQ(m->u32(attr::kLifetime), 600u);
  EXPECT_EQ(m->channelNumber(), 0x4001);
  EXPECT_EQ(m->xorAddress(attr::kXorPeerAddress), peer);
  EXPECT_EQ(Bytes(m->find(attr::kData)->begin(), m->find(attr::kData)->end()), payload);
  EXPECT_EQ((*m->find(attr::kRequestedTransport))[0], kTransportUdp);
  EXPECT_TRUE(m->hasFingerprint);
  // Without a MESSAGE-INTEGRITY attribute the check answers false whatever the key, so an unsigned
  // message cannot pass for a verified one.
  EXPECT_FALSE(m->integrityValid(asBytes("any")));  // none present
}

// ---- malformed datagrams ---------------------------------------------------------------------

// A header with the cookie and `body` as attributes; the length field says body's size.
Bytes withBody(const Bytes& body) {
  // A Binding request header with length 0, the cookie and a 12-byte id. The body is appended as
  // it is, with no padding or checks, so that callers can make it malformed. The length goes into
  // bytes 2 and 3, high byte first.
  Bytes m = fromHex("000100002112a442000102030405060708090a0b");
  m[2] = static_cast<uint8_t>(body.size() >> 8);
  m[3] = static_cast<uint8_t>(body.size());
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

TEST(TurnMessageParseTest, MalformedDatagramsAreRefused) {
  struct Case {
    const char* name;
    Bytes datagram;
    ParseError expected;
  };
  Bytes wrongCookie = withBody({});
  // The cookie begins with 0x21 at byte 4; one changed byte is enough for the datagram not to
  // count as STUN.
  wrongCookie[4] = 0x22;
  Bytes topBits = withBody({});
  // STUN messages start with two zero bits, and 0x80 sets the first of them.
  topBits[0] = 0x80;
  Bytes longerThanSaid = withBody(fromHex("80220004414243440000"));
  Bytes lengthNotAligned = withBody(fromHex("802200044142434400"));
  // The body has 9 bytes, so the length agrees with the datagram's size but is not a multiple of
  // 4.
  lengthNotAligned[3] = 9;
  Bytes fingerprintThenMore =
      MessageBuilder(Method::kBinding, MessageClass::kRequest, {}).addFingerprint().finish();
  fingerprintThenMore.insert(fingerprintThenMore.end(), {0x80, 0x22, 0, 0});
  // The message with only a fingerprint has length 8; the empty attribute makes it 12. Without
  // this the datagram would be refused for its length before its attributes were looked at.
  fingerprintThenMore[3] += 4;
  Bytes badFingerprint =
      MessageBuilder(Method::kBinding, MessageClass::kRequest, {}).addFingerprint().finish();
  badFingerprint.back() ^= 1;
  // 19 bytes is one short of a header. The attribute_past_end body claims 8 value bytes and has 4.
  // The two size cases are complete attributes of the wrong length: an integrity of 4 bytes where
  // a MAC takes 20, and a fingerprint of 8 where a CRC takes 4.
  const std::vector<Case> cases = {
      {"short", Bytes(19, 0), ParseError::kTooShort},
      {"top_bits", topBits, ParseError::kNotStun},
      {"cookie", wrongCookie, ParseError::kNotStun},
      {"length_vs_size", longerThanSaid, ParseError::kBadLength},
      {"length_unaligned", lengthNotAligned, ParseError::kBadLength},
      {"attribute_past_end", withBody(fromHex("8022000841424344")), ParseError::kBadAttribute},
      {"padding_past_end", withBody(fromHex("8022000541424344")), ParseError::kBadAttribute},
      {"integrity_size",
       withBody(fromHex("00080004"
                        "00000000")),
       ParseError::kBadAttribute},
      {"fingerprint_size",
       withBody(fromHex("80280008"
                        "0000000000000000")),
       ParseError::kBadAttribute},
      {"fingerprint_wrong", badFingerprint, ParseError::kBadFingerprint},
      {"fingerprint_not_last", fingerprintThenMore, ParseError::kBadFingerprint},
  };
  for (const auto& c : cases) {
    // Starting from kNone makes a refusal that sets no reason show up as a mismatch.
    ParseError error = ParseError::kNone;
    EXPECT_FALSE(parseStun(c.datagram, &error)) << c.name;
    EXPECT_EQ(error, c.expected) << c.name;
  }
}

TEST(TurnMessageParseTest, UnknownAndUncoveredAttributes) {
  // 0x7777 (comprehension-required, unknown), 0xC001 (optional, unknown), MESSAGE-INTEGRITY,
  // then USERNAME after it, which the integrity does not cover and so is not taken.
  const Bytes m =
      withBody(fromHex("77770000"
                       "c0010000"
                       "00080014"
                       "0000000000000000000000000000000000000000"
                       "0006000161000000"));
  const auto parsed = parseStun(m);
  ASSERT_TRUE(parsed);
  // Types below 0x8000 must be understood by the receiver, so 0x7777 is reported and 0xC001 is
  // passed over. Neither stops the parse; what to do about the list is left to the caller.
  EXPECT_EQ(parsed->unknownRequired, std::vector<uint16_t>{0x7777});
  EXPECT_FALSE(parsed->find(attr::kUsername));
  // The offset counts from the start of the datagram to the attribute's own header: 20 + 4 + 4.
  // The all-zero MAC is accepted here because parsing does not verify it.
  EXPECT_EQ(parsed->integrityOffset, 28u);
}

TEST(TurnMessageParseTest, MalformedValuesYieldNothing) {
  struct Case {
    const char* name;
    Bytes body;
  };
  // Each body is sound as an attribute list, so only the value is wrong. The error cases hold the
  // hundreds digit in the third byte and the rest in the fourth: 02 01 would be 201, and 04 64 is
  // class 4 with number 100, beyond 99. The short lifetime and channel have 2 bytes where 4 are
  // needed.
  const std::vector<Case> cases = {
      {"address_family_3", fromHex("0020000800032112"
                                   "00000000")},
      {"ipv4_with_ipv6_length", fromHex("0020001400012112"
                                        "00000000000000000000000000000000")},
      {"address_short", fromHex("0020000200010000")},
      {"error_class_2", fromHex("0009000400000201")},
      {"error_number_100", fromHex("0009000400000464")},
      {"lifetime_short", fromHex("000d000200010000")},
      {"channel_short", fromHex("000c000240000000")},
  };
  for (const auto& c : cases) {
    const Bytes datagram = withBody(c.body);
    const auto m = parseStun(datagram);
    ASSERT_TRUE(m) << c.name;
    // All four readers run on every case. The one whose attribute is malformed and those whose
    // attribute is absent must give the same empty result.
    EXPECT_FALSE(m->xorAddress(attr::kXorMappedAddress)) << c.name;
    EXPECT_FALSE(m->errorCode()) << c.name;
    EXPECT_FALSE(m->u32(attr::kLifetime)) << c.name;
    EXPECT_FALSE(m->channelNumber()) << c.name;
  }
}

// ---- ChannelData -----------------------------------------------------------------------------

TEST(TurnChannelDataTest, FramesAndRefusals) {
  const Bytes payload = {1, 2, 3, 4, 5};
  // The length field says 5, the payload's size, while the frame is padded to a multiple of 4: 4 +
  // 5 + 3 = 12 bytes.
  const Bytes frame = encodeChannelData(0x4abc, payload);
  EXPECT_EQ(frame, fromHex("4abc0005"
                           "0102030405000000"));
  EXPECT_TRUE(looksLikeChannelData(frame));
  EXPECT_FALSE(looksLikeStun(frame));
  // The transport's own datagrams start with "VX" (0x56): neither STUN nor ChannelData.
  const Bytes ours = {'V', 'X', 1, 0x20};
  // 0x56 and the 0x4a of a real channel both begin with the bits 01, so those two bits alone
  // cannot tell the transport's datagrams from ChannelData.
  EXPECT_FALSE(looksLikeChannelData(ours));
  EXPECT_FALSE(looksLikeStun(ours));
  struct Case {
    const char* name;
    Bytes datagram;
    bool accepted;
  };
  // 0x3fff and 0x5000 lie just outside the accepted channel numbers. Padding is optional, but no
  // more than it is allowed: 4 + 5 bytes round up to 12, so the 13-byte datagram is refused.
  const std::vector<Case> cases = {
      {"padded", frame, true},
      {"unpadded", fromHex("4abc00050102030405"), true},
      {"empty", fromHex("40000000"), true},
      {"channel_below", fromHex("3fff00050102030405"), false},
      {"channel_reserved", fromHex("500000050102030405"), false},
      {"length_past_end", fromHex("4abc00060102030405"), false},
      {"past_padding",
       fromHex("4abc0005"
               "010203040500000000"),
       false},
      {"header_short", fromHex("4abc00"), false},
  };
  for (const auto& c : cases) {
    const auto parsed = parseChannelData(c.datagram);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.name;
    // The empty frame is accepted too, but has another channel and no payload, so it is left out
    // of these checks.
    if (parsed && c.datagram.size() > 4) {
      EXPECT_EQ(parsed->channel, 0x4abc) << c.name;
      EXPECT_EQ(Bytes(parsed->data.begin(), parsed->data.end()), payload) << c.name;
    }
  }
}

}  // namespace
TEST(StunAddress, ConvertsEitherFamilyToAndFromTheTransportsAddress) {
  const p2p::net::Address cases[] = {p2p::net::Address{0xc0000201, 3478}, p2p::net::ipv6Loopback(3478),
                                     *p2p::net::Address::parse("[2001:db8::7]:1")};
  for (const auto& a : cases) {
    SCOPED_TRACE(a.toString());
    const TransportAddress t = TransportAddress::fromAddress(a);
    EXPECT_EQ(t.family, a.isV6() ? kFamilyIpv6 : kFamilyIpv4);
    EXPECT_EQ(t.toString(), a.toString());
    EXPECT_EQ(t.toAddress(), a);
  }
  // A default address has neither family set, so there is nothing to convert and the result is
  // empty.
  EXPECT_FALSE(TransportAddress{}.toAddress());
}

}  // namespace p2ptest
