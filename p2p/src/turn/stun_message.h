// STUN/TURN messages and ChannelData frames on the wire: a builder that writes requests and
// indications (with MESSAGE-INTEGRITY and FINGERPRINT computed over the right prefix), and a
// defensive parser that checks every length, the padding, the cookie and the fingerprint before
// anything is looked at. Pure functions without sockets; the parsed message refers into the
// datagram it was parsed from, which must outlive it.
#ifndef VOXA_P2P_TURN_STUN_MESSAGE_H
#define VOXA_P2P_TURN_STUN_MESSAGE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/udp_socket.h"
#include "wire/bytes.h"

namespace p2p::turn {

constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr size_t kHeaderBytes = 20;
constexpr size_t kIntegrityBytes = 20;
constexpr uint32_t kFingerprintXor = 0x5354554e;
constexpr uint8_t kTransportUdp = 17;
constexpr uint16_t kFirstChannel = 0x4000;
constexpr uint16_t kLastChannel = 0x4FFF;

using TransactionId = std::array<uint8_t, 12>;

enum class Method : uint16_t {
  kBinding = 0x001,
  kAllocate = 0x003,
  kRefresh = 0x004,
  kSend = 0x006,
  kData = 0x007,
  kCreatePermission = 0x008,
  kChannelBind = 0x009,
};

enum class MessageClass : uint8_t { kRequest = 0, kIndication = 1, kSuccess = 2, kError = 3 };

// Attribute types this codec understands.
namespace attr {
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kUsername = 0x0006;
constexpr uint16_t kMessageIntegrity = 0x0008;
constexpr uint16_t kErrorCode = 0x0009;
constexpr uint16_t kUnknownAttributes = 0x000A;
constexpr uint16_t kChannelNumber = 0x000C;
constexpr uint16_t kLifetime = 0x000D;
constexpr uint16_t kXorPeerAddress = 0x0012;
constexpr uint16_t kData = 0x0013;
constexpr uint16_t kRealm = 0x0014;
constexpr uint16_t kNonce = 0x0015;
constexpr uint16_t kXorRelayedAddress = 0x0016;
constexpr uint16_t kRequestedAddressFamily = 0x0017;
constexpr uint16_t kEvenPort = 0x0018;
constexpr uint16_t kRequestedTransport = 0x0019;
constexpr uint16_t kDontFragment = 0x001A;
constexpr uint16_t kMessageIntegritySha256 = 0x001C;
constexpr uint16_t kPasswordAlgorithm = 0x001D;
constexpr uint16_t kUserhash = 0x001E;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint16_t kReservationToken = 0x0022;
constexpr uint16_t kPriority = 0x0024;
constexpr uint16_t kUseCandidate = 0x0025;
constexpr uint16_t kSoftware = 0x8022;
constexpr uint16_t kFingerprint = 0x8028;
constexpr uint16_t kIceControlled = 0x8029;
constexpr uint16_t kIceControlling = 0x802A;
}  // namespace attr

// An IPv4 or IPv6 transport address; the address bytes in network order (IPv4 in the first 4).
struct TransportAddress {
  uint8_t family = 0;  // 1: IPv4, 2: IPv6 (the STUN family codes); 0: unset
  std::array<uint8_t, 16> ip{};
  uint16_t port = 0;

  bool operator==(const TransportAddress&) const = default;
  bool isSet() const { return family != 0; }
  size_t ipBytes() const { return family == 2 ? 16 : 4; }
  // Same family and address, any port (what a permission covers).
  bool sameIp(const TransportAddress& other) const;
  static TransportAddress fromV4(const net::Address& a);
  // The IPv4 form; nullopt for IPv6.
  std::optional<net::Address> toV4() const;
  // Either family, both ways; toAddress is nullopt only when unset.
  static TransportAddress fromAddress(const net::Address& a);
  std::optional<net::Address> toAddress() const;
  // "a.b.c.d:port" or "[v6]:port".
  std::string toString() const;
};
constexpr uint8_t kFamilyIpv4 = 1;
constexpr uint8_t kFamilyIpv6 = 2;

struct ErrorCode {
  int code = 0;  // 300-699
  std::string reason;
};

// Writes one message: header, attributes in call order, then optionally MESSAGE-INTEGRITY and
// FINGERPRINT (which must come last, in that order).
class MessageBuilder {
 public:
  MessageBuilder(Method method, MessageClass cls, const TransactionId& id);
  MessageBuilder& add(uint16_t type, std::span<const uint8_t> value);
  MessageBuilder& addString(uint16_t type, std::string_view value);
  MessageBuilder& addU32(uint16_t type, uint32_t value);
  MessageBuilder& addXorAddress(uint16_t type, const TransportAddress& address);
  MessageBuilder& addErrorCode(const ErrorCode& error);
  MessageBuilder& addChannelNumber(uint16_t channel);
  MessageBuilder& addRequestedTransport(uint8_t protocol);
  // `family` is a STUN family code (kFamilyIpv4, kFamilyIpv6).
  MessageBuilder& addRequestedAddressFamily(uint8_t family);
  // HMAC-SHA1 under `key` over everything written so far, with the length counting this attribute.
  MessageBuilder& addIntegrity(std::span<const uint8_t> key);
  // CRC-32 over everything written so far xor 0x5354554e, the length counting this attribute.
  MessageBuilder& addFingerprint();
  // The finished message (the builder is spent).
  wire::Bytes finish() { return std::move(out_); }

 private:
  void setLength(size_t bodyBytes);
  wire::Bytes out_;
};

enum class ParseError {
  kNone,
  kTooShort,        // under 20 bytes
  kNotStun,         // top bits set or no magic cookie
  kBadLength,       // length field not the datagram's size or not a multiple of 4
  kBadAttribute,    // an attribute runs past the end or has a malformed fixed-size value
  kBadFingerprint,  // FINGERPRINT present but wrong, or not last
};

struct Attribute {
  uint16_t type = 0;
  std::span<const uint8_t> value;
};

// A parsed message. Attributes after MESSAGE-INTEGRITY other than FINGERPRINT are dropped (they
// are not covered by it).
struct StunMessage {
  uint16_t method = 0;
  MessageClass cls = MessageClass::kRequest;
  TransactionId id{};
  std::vector<Attribute> attributes;
  std::vector<uint16_t> unknownRequired;  // comprehension-required types this codec does not know
  std::span<const uint8_t> raw;
  size_t integrityOffset = 0;  // offset of the MESSAGE-INTEGRITY attribute; 0: none
  bool hasFingerprint = false;

  bool is(Method m, MessageClass c) const { return method == static_cast<uint16_t>(m) && cls == c; }
  // The first attribute of `type`.
  std::optional<std::span<const uint8_t>> find(uint16_t type) const;
  std::optional<std::string> text(uint16_t type) const;
  std::optional<uint32_t> u32(uint16_t type) const;
  std::optional<TransportAddress> xorAddress(uint16_t type) const;
  std::optional<ErrorCode> errorCode() const;
  std::optional<uint16_t> channelNumber() const;
  // True when MESSAGE-INTEGRITY is present and is the HMAC-SHA1 under `key` of its prefix.
  bool integrityValid(std::span<const uint8_t> key) const;
};

// Parses one STUN message; nullopt (and *error) when it is malformed. A FINGERPRINT, if present,
// is verified here.
std::optional<StunMessage> parseStun(std::span<const uint8_t> datagram, ParseError* error = nullptr);

// True when the first byte can start a STUN message (0-3) rather than ChannelData (64-79).
inline bool looksLikeStun(std::span<const uint8_t> d) { return !d.empty() && d[0] < 4; }
inline bool looksLikeChannelData(std::span<const uint8_t> d) {
  return !d.empty() && d[0] >= 0x40 && d[0] <= 0x4F;
}

struct ChannelData {
  uint16_t channel = 0;
  std::span<const uint8_t> data;
};
// A ChannelData frame: channel, length, the data and zero padding to a multiple of 4.
wire::Bytes encodeChannelData(uint16_t channel, std::span<const uint8_t> data);
// Parses a ChannelData frame; nullopt when the channel is outside 0x4000-0x4FFF or the length
// does not fit the datagram (trailing bytes are accepted only as padding to a multiple of 4).
std::optional<ChannelData> parseChannelData(std::span<const uint8_t> datagram);

// The FINGERPRINT value of `data` (CRC-32 xor 0x5354554e).
uint32_t stunCrc32(std::span<const uint8_t> data);
// HMAC-SHA1 of `data` under `key`.
std::array<uint8_t, 20> hmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> data);

}  // namespace p2p::turn

#endif  // VOXA_P2P_TURN_STUN_MESSAGE_H
