/*
 * Writes and reads STUN messages and ChannelData frames as plain byte buffers. The builder
 * rewrites the header's length field after each attribute, so its buffer is a complete message at
 * every step; integrity and fingerprint values are computed over a copy whose length already
 * counts them. The parser walks the attributes once and keeps spans into the caller's datagram,
 * which the StunMessage accessors decode on demand. Parsing checks the fingerprint but not the
 * integrity value, because that needs a key: callers must run integrityValid themselves.
 */
#include "turn/stun_message.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>

namespace p2p::turn {
namespace {

// No bounds check here: the caller must already know that two bytes exist at `at`.
uint16_t readU16(std::span<const uint8_t> d, size_t at) {
  return static_cast<uint16_t>((d[at] << 8) | d[at + 1]);
}
uint32_t readU32(std::span<const uint8_t> d, size_t at) {
  return (static_cast<uint32_t>(readU16(d, at)) << 16) | readU16(d, at + 2);
}
void writeU16(wire::Bytes& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v >> 8);
  out[at + 1] = static_cast<uint8_t>(v);
}
// Rounds up to a multiple of 4: 5 gives 8, while 8 and 0 stay as they are.
size_t padded(size_t n) { return (n + 3) & ~size_t{3}; }

// Only keeps a type out of unknownRequired; being listed does not mean an accessor decodes it.
// Types from 0x8000 up are absent because parseStun never asks about them.
bool knownRequired(uint16_t type) {
  static constexpr uint16_t kKnown[] = {attr::kMappedAddress,
                                        attr::kUsername,
                                        attr::kMessageIntegrity,
                                        attr::kErrorCode,
                                        attr::kUnknownAttributes,
                                        attr::kChannelNumber,
                                        attr::kLifetime,
                                        attr::kXorPeerAddress,
                                        attr::kData,
                                        attr::kRealm,
                                        attr::kNonce,
                                        attr::kXorRelayedAddress,
                                        attr::kRequestedAddressFamily,
                                        attr::kEvenPort,
                                        attr::kRequestedTransport,
                                        attr::kDontFragment,
                                        attr::kMessageIntegritySha256,
                                        attr::kPasswordAlgorithm,
                                        attr::kUserhash,
                                        attr::kXorMappedAddress,
                                        attr::kReservationToken,
                                        attr::kPriority,
                                        attr::kUseCandidate};
  return std::find(std::begin(kKnown), std::end(kKnown), type) != std::end(kKnown);
}

// The message's first `prefix` bytes with the length field set as if the message ended `tail`
// bytes after them (the attribute being computed).
wire::Bytes prefixWithLength(std::span<const uint8_t> message, size_t prefix, size_t tail) {
  wire::Bytes copy(message.begin(), message.begin() + static_cast<ptrdiff_t>(prefix));
  // With a 28-byte prefix and a 24-byte integrity attribute to come, the field becomes 28 + 24 -
  // 20 = 32. Working on a copy leaves the real message untouched.
  writeU16(copy, 2, static_cast<uint16_t>(prefix + tail - kHeaderBytes));
  return copy;
}

// XORs an address or port with the cookie and, for IPv6, the transaction id.
std::array<uint8_t, 16> xorMask(const TransactionId& id) {
  // The first four bytes are the magic cookie in network order. An IPv4 address uses only those,
  // so the transaction id affects IPv6 addresses alone.
  std::array<uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
  std::copy(id.begin(), id.end(), mask.begin() + 4);
  return mask;
}

}  // namespace

bool TransportAddress::sameIp(const TransportAddress& other) const {
  // Compares all 16 bytes, so the unused 12 of an IPv4 address must be zero, as fromV4 and
  // xorAddress leave them.
  return family == other.family && ip == other.ip;
}

TransportAddress TransportAddress::fromV4(const net::Address& a) {
  TransportAddress t;
  t.family = kFamilyIpv4;
  // The net address holds IPv4 as a number with the first octet on top: 0xC0000201 becomes 192, 0,
  // 2, 1.
  t.ip = {static_cast<uint8_t>(a.ip >> 24), static_cast<uint8_t>(a.ip >> 16), static_cast<uint8_t>(a.ip >> 8),
          static_cast<uint8_t>(a.ip)};
  t.port = a.port;
  return t;
}

std::optional<net::Address> TransportAddress::toV4() const {
  if (family != kFamilyIpv4) return std::nullopt;
  return net::Address{(uint32_t{ip[0]} << 24) | (uint32_t{ip[1]} << 16) | (uint32_t{ip[2]} << 8) | ip[3],
                      port};
}

TransportAddress TransportAddress::fromAddress(const net::Address& a) {
  if (!a.isV6()) return fromV4(a);
  TransportAddress t;
  t.family = kFamilyIpv6;
  t.ip = a.ip6;
  t.port = a.port;
  return t;
}

std::optional<net::Address> TransportAddress::toAddress() const {
  if (family == kFamilyIpv6) return net::Address::fromIp6(ip, port);
  // An unset address also ends up here, and toV4 turns it into nullopt.
  return toV4();
}

std::string TransportAddress::toString() const {
  char buf[32];
  if (family == kFamilyIpv4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3], port);
    return buf;
  }
  // The shortest form (RFC 5952), as the transport shows addresses (kept as written, even when
  // it is an IPv4-mapped one).
  net::Address a;
  a.v6 = true;
  a.ip6 = ip;
  a.port = port;
  return a.toString();
}

// ---- building

MessageBuilder::MessageBuilder(Method method, MessageClass cls, const TransactionId& id) {
  const auto m = static_cast<uint16_t>(method);
  const auto c = static_cast<uint16_t>(cls);
  // The class bits sit between the method bits, at positions 4 and 8, so the method is split into
  // runs of 4, 3 and 5 bits. Allocate (0x003) with class error (3) gives 0x0003 | 0x0010 | 0x0100
  // = 0x0113.
  const auto type = static_cast<uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) |
                                          ((c & 1) << 4) | ((c & 2) << 7));
  wire::ByteWriter w(out_);
  w.u16(type);
  // Zero is the right length for a message without attributes; each add replaces it.
  w.u16(0);
  w.u32(kMagicCookie);
  w.raw(id);
}

void MessageBuilder::setLength(size_t bodyBytes) { writeU16(out_, 2, static_cast<uint16_t>(bodyBytes)); }

// The attribute's length field holds the unpadded size, but the message length counts the padding
// too. A 5-byte value is written with length 5, takes 4 + 5 + 3 = 12 bytes and raises the message
// length by 12. Both lengths are 16-bit fields, so the whole body must stay within 65535 bytes.
MessageBuilder& MessageBuilder::add(uint16_t type, std::span<const uint8_t> value) {
  wire::ByteWriter w(out_);
  w.u16(type);
  w.u16(static_cast<uint16_t>(value.size()));
  w.raw(value);
  out_.resize(out_.size() + padded(value.size()) - value.size(), 0);
  setLength(out_.size() - kHeaderBytes);
  return *this;
}

MessageBuilder& MessageBuilder::addString(uint16_t type, std::string_view value) {
  return add(type, {reinterpret_cast<const uint8_t*>(value.data()), value.size()});
}

MessageBuilder& MessageBuilder::addU32(uint16_t type, uint32_t value) {
  const uint8_t v[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return add(type, v);
}

MessageBuilder& MessageBuilder::addXorAddress(uint16_t type, const TransportAddress& address) {
  TransactionId id;
  // The builder does not store the transaction id, so it is read back from header bytes 8 to 19.
  std::copy(out_.begin() + 8, out_.begin() + 20, id.begin());
  const auto mask = xorMask(id);
  // The port is XORed with the cookie's upper half: 3478 (0x0D96) goes out as 0x2C84. The address
  // must be set, since xorAddress refuses family 0.
  uint8_t v[20] = {0, address.family, static_cast<uint8_t>((address.port >> 8) ^ 0x21),
                   static_cast<uint8_t>((address.port & 0xFF) ^ 0x12)};
  for (size_t i = 0; i < address.ipBytes(); ++i) v[4 + i] = address.ip[i] ^ mask[i];
  return add(type, {v, 4 + address.ipBytes()});
}

MessageBuilder& MessageBuilder::addErrorCode(const ErrorCode& error) {
  // The code travels as hundreds and remainder: 438 is stored as 4 and 38.
  wire::Bytes v = {0, 0, static_cast<uint8_t>(error.code / 100), static_cast<uint8_t>(error.code % 100)};
  v.insert(v.end(), error.reason.begin(), error.reason.end());
  return add(attr::kErrorCode, v);
}

MessageBuilder& MessageBuilder::addChannelNumber(uint16_t channel) {
  const uint8_t v[4] = {static_cast<uint8_t>(channel >> 8), static_cast<uint8_t>(channel), 0, 0};
  return add(attr::kChannelNumber, v);
}

MessageBuilder& MessageBuilder::addRequestedTransport(uint8_t protocol) {
  const uint8_t v[4] = {protocol, 0, 0, 0};
  return add(attr::kRequestedTransport, v);
}

MessageBuilder& MessageBuilder::addRequestedAddressFamily(uint8_t family) {
  const uint8_t v[4] = {family, 0, 0, 0};
  return add(attr::kRequestedAddressFamily, v);
}

MessageBuilder& MessageBuilder::addIntegrity(std::span<const uint8_t> key) {
  // The MAC is taken before the attribute is appended, over a length that already includes it. A
  // later FINGERPRINT raises the real length field by 8, which is why integrityValid has to
  // rebuild the length instead of using the received one.
  const auto mac = hmacSha1(key, prefixWithLength(out_, out_.size(), 4 + kIntegrityBytes));
  return add(attr::kMessageIntegrity, mac);
}

MessageBuilder& MessageBuilder::addFingerprint() {
  // The 8 bytes are the attribute's header and its CRC. Nothing may be added afterwards: the
  // length would no longer match the CRC, and parseStun refuses anything after a fingerprint.
  return addU32(attr::kFingerprint, stunCrc32(prefixWithLength(out_, out_.size(), 8)));
}

// ---- parsing

std::optional<StunMessage> parseStun(std::span<const uint8_t> d, ParseError* error) {
  auto fail = [&](ParseError e) {
    if (error) *error = e;
    return std::nullopt;
  };
  // Clears a value left from an earlier call when the caller reuses its variable.
  if (error) *error = ParseError::kNone;
  if (d.size() < kHeaderBytes) return fail(ParseError::kTooShort);
  if ((d[0] & 0xC0) != 0 || readU32(d, 4) != kMagicCookie) return fail(ParseError::kNotStun);
  const size_t length = readU16(d, 2);
  // The datagram must hold exactly one message. The multiple of 4 also protects the loop below:
  // `pos` moves in steps of 4, so whenever it is short of the end, at least the 4 bytes of an
  // attribute header remain.
  if (length % 4 != 0 || length + kHeaderBytes != d.size()) return fail(ParseError::kBadLength);

  StunMessage m;
  const uint16_t type = readU16(d, 0);
  // Undoes the builder's bit split: 0x0113 gives method 0x003 and class 1 | 2 = 3, an error.
  m.method = static_cast<uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  m.cls = static_cast<MessageClass>(((type >> 4) & 1) | ((type >> 7) & 2));
  std::copy(d.begin() + 8, d.begin() + 20, m.id.begin());
  m.raw = d;

  size_t pos = kHeaderBytes;
  while (pos < d.size()) {
    const uint16_t t = readU16(d, pos);
    const size_t len = readU16(d, pos + 2);
    // The padding must be present as well, even after the last attribute; its content is not
    // checked. Subtracting on the left cannot wrap, because 4 bytes are known to remain.
    if (d.size() - pos - 4 < padded(len)) return fail(ParseError::kBadAttribute);
    const auto value = d.subspan(pos + 4, len);
    // Tested before the type, so a second FINGERPRINT is refused too.
    if (m.hasFingerprint) return fail(ParseError::kBadFingerprint);  // FINGERPRINT must be last
    if (t == attr::kFingerprint) {
      if (len != 4) return fail(ParseError::kBadAttribute);
      if (readU32(value, 0) != stunCrc32(prefixWithLength(d, pos, 8)))
        return fail(ParseError::kBadFingerprint);
      m.hasFingerprint = true;
    } else if (m.integrityOffset == 0) {  // what follows MESSAGE-INTEGRITY is not covered by it
      // Attributes start at offset 20 or later, so 0 can stand for "not seen yet". Once the offset
      // is set, later attributes are stepped over, though their lengths are still checked.
      if (t == attr::kMessageIntegrity) {
        if (len != kIntegrityBytes) return fail(ParseError::kBadAttribute);
        m.integrityOffset = pos;
      }
      m.attributes.push_back({t, value});
      // Types below 0x8000 must be understood by the receiver. The parse still succeeds; the
      // caller decides how to answer.
      if (t < 0x8000 && !knownRequired(t)) m.unknownRequired.push_back(t);
    }
    pos += 4 + padded(len);
  }
  return m;
}

std::optional<std::span<const uint8_t>> StunMessage::find(uint16_t type) const {
  for (const auto& a : attributes) {
    // An attribute with an empty value yields an empty span, which differs from nullopt.
    if (a.type == type) return a.value;
  }
  return std::nullopt;
}

std::optional<std::string> StunMessage::text(uint16_t type) const {
  const auto v = find(type);
  if (!v) return std::nullopt;
  return std::string(v->begin(), v->end());
}

std::optional<uint32_t> StunMessage::u32(uint16_t type) const {
  const auto v = find(type);
  if (!v || v->size() != 4) return std::nullopt;
  return readU32(*v, 0);
}

std::optional<TransportAddress> StunMessage::xorAddress(uint16_t type) const {
  const auto v = find(type);
  if (!v || v->size() < 4) return std::nullopt;
  TransportAddress a;
  a.family = (*v)[1];
  // Family and size must agree: 4 bytes of header plus 4 or 16 address bytes. This keeps the copy
  // loop below within the value.
  if (!((a.family == kFamilyIpv4 && v->size() == 8) || (a.family == kFamilyIpv6 && v->size() == 20))) {
    return std::nullopt;
  }
  // The same XOR restores the port: 0x2C84 becomes 0x0D96, which is 3478.
  a.port = readU16(*v, 2) ^ 0x2112;
  const auto mask = xorMask(id);
  for (size_t i = 0; i < a.ipBytes(); ++i) a.ip[i] = (*v)[4 + i] ^ mask[i];
  return a;
}

std::optional<ErrorCode> StunMessage::errorCode() const {
  const auto v = find(attr::kErrorCode);
  if (!v || v->size() < 4) return std::nullopt;
  // Only the low three bits carry the hundreds digit; the bits above are ignored.
  const int cls = (*v)[2] & 0x07;
  const int number = (*v)[3];
  if (cls < 3 || cls > 6 || number > 99) return std::nullopt;
  return ErrorCode{cls * 100 + number, std::string(v->begin() + 4, v->end())};
}

std::optional<uint16_t> StunMessage::channelNumber() const {
  const auto v = find(attr::kChannelNumber);
  if (!v || v->size() != 4) return std::nullopt;
  return readU16(*v, 0);
}

bool StunMessage::integrityValid(std::span<const uint8_t> key) const {
  if (integrityOffset == 0) return false;
  // Covers just the bytes before the attribute, with the length as it stood when the sender
  // computed the MAC. parseStun has already made sure that 20 bytes of value follow.
  const auto mac = hmacSha1(key, prefixWithLength(raw, integrityOffset, 4 + kIntegrityBytes));
  return std::equal(mac.begin(), mac.end(), raw.begin() + static_cast<ptrdiff_t>(integrityOffset + 4));
}

// ---- ChannelData

wire::Bytes encodeChannelData(uint16_t channel, std::span<const uint8_t> data) {
  wire::Bytes out;
  out.reserve(4 + padded(data.size()));
  wire::ByteWriter w(out);
  w.u16(channel);
  // The unpadded size, so the receiver can drop the zeros: 5 data bytes make a 12-byte frame with
  // length 5.
  w.u16(static_cast<uint16_t>(data.size()));
  w.raw(data);
  out.resize(4 + padded(data.size()), 0);
  return out;
}

std::optional<ChannelData> parseChannelData(std::span<const uint8_t> d) {
  if (d.size() < 4) return std::nullopt;
  const uint16_t channel = readU16(d, 0);
  const size_t length = readU16(d, 2);
  if (channel < kFirstChannel || channel > kLastChannel) return std::nullopt;
  // Padding is optional: for length 5, a body of 5 to 8 bytes is accepted, while 4 or 9 is
  // refused.
  if (d.size() - 4 < length || d.size() - 4 > padded(length)) return std::nullopt;
  return ChannelData{channel, d.subspan(4, length)};
}

// ---- checksums

uint32_t stunCrc32(std::span<const uint8_t> data) {
  // Built once, on the first call; C++ makes the initialization of a local static thread-safe.
  // Each entry is the result of shifting one byte value through the reflected CRC-32 polynomial
  // bit by bit.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Starting from all ones and inverting at the end is the usual CRC-32. For empty data the two
  // cancel, leaving just kFingerprintXor.
  uint32_t crc = 0xFFFFFFFFu;
  for (const uint8_t b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return (crc ^ 0xFFFFFFFFu) ^ kFingerprintXor;
}

std::array<uint8_t, 20> hmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  // SHA-1 digests are 20 bytes, so the array is filled exactly.
  std::array<uint8_t, 20> mac{};
  unsigned int size = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(), &size);
  return mac;
}

}  // namespace p2p::turn
