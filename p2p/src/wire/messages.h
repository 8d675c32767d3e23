// Datagram formats shared by the library and the rendezvous server. Every datagram starts with
// the magic "VX", a version byte and a type byte; session datagrams (types 0x20 and up) follow
// with the 64-bit session id the server assigned, which is all the relay looks at, and are sealed
// under the session key (wire/seal.h) from there on.
#ifndef VOXA_P2P_WIRE_MESSAGES_H
#define VOXA_P2P_WIRE_MESSAGES_H

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/udp_socket.h"
#include "wire/bytes.h"
#include "wire/seal.h"

namespace p2p::wire {

enum class MsgType : uint8_t {
  // device <-> server
  kRegRequest = 0x01,    // device asks for a registration challenge, with a nonce of its own
  kRegChallenge = 0x02,  // the nonce echoed and the server's cookie (source address, 10 s epoch)
  kRegister = 0x03,      // device proves its secret over the cookie
  kRegAck = 0x04,        // accepted or refused, under the DID's secret when the server knows it
  // viewer <-> server
  kLookup = 0x10,
  kLookupReply = 0x11,
  // server -> device
  kInvite = 0x12,
  // relay re-binding: the server asks a new source address of a pairing to prove itself, the
  // endpoint answers under the session's relay key
  kRelayChallenge = 0x13,
  kRelayRebind = 0x14,
  // session datagrams, relayed by session id
  kProbe = 0x20,
  kProbeAck = 0x21,
  kHello = 0x22,
  kHelloAck = 0x23,
  kData = 0x24,
  kAck = 0x25,
  kClose = 0x26,
  kPathChallenge = 0x27,  // a fresh token toward a new peer address
  kPathResponse = 0x28,   // the token echoed: the address is reachable and the peer's
  // the key exchange on the security code that re-keys an open session (transport/session_auth.h)
  kPakeShare = 0x29,    // viewer: its share; device: its share and its confirmation tag
  kPakeConfirm = 0x2A,  // viewer: its confirmation tag
  kPakeAbort = 0x2B,    // the exchange failed or was refused here: a reason byte, a u32 retry-after in ms
  // the hand-over of a viewer's TURN allocation, through the server's relay (transport/turn_path.h)
  kTurnOffer = 0x2C,   // viewer: the relayed address of its allocation
  kTurnAnswer = 0x2D,  // device: accepted (with its public address as the server saw it) or declined
};

constexpr size_t kHeaderSize = 4;
constexpr size_t kSessionHeaderSize = kHeaderSize + 8;
constexpr size_t kMaxDatagram = 1500;  // longer datagrams are dropped, never cut short
constexpr size_t kDidCapacity = 24;    // 23 characters and a terminating zero
constexpr size_t kSecretSize = 32;
constexpr uint8_t kFlagRelayOnly = 0x01;
constexpr uint8_t kFlagWithdraw = 0x80;  // in a registration: forget this DID now
// In a registration or a look-up: this end reads IPv6 addresses (older ones do not, and the server
// leaves IPv6 addresses out of what it sends them).
constexpr uint8_t kFlagReadsIpv6 = 0x02;
// Set by the encoder when a message carries an IPv6 address: the fixed 6-byte address fields keep
// their IPv4 layout (an IPv6 one holds 0.0.0.0 and its port there) and a block of 16 bytes per
// address field follows them (zero for a field that is IPv4). Messages without one keep their
// old bytes.
constexpr uint8_t kFlagIpv6Block = 0x04;

// A registration cookie: 16 random bytes and 16 bytes of the server's MAC over them, the source
// address, the DID and a 10 s epoch.
using Cookie = std::array<uint8_t, 32>;
using Mac = std::array<uint8_t, 32>;
using Secret = std::array<uint8_t, kSecretSize>;
using Nonce = std::array<uint8_t, 16>;

enum class RegStatus : uint8_t { kAccepted = 0, kRefused = 1 };
// kProveAddress: the viewer's source address is not proven yet; it echoes the cookie.
enum class LookupStatus : uint8_t { kFound = 0, kOffline = 1, kProveAddress = 2 };

// True for 1-23 characters of upper-case letters, digits and '-'.
bool isValidDid(std::string_view did);

void writeHeader(ByteWriter& w, MsgType type);
// Checks magic and version; nullopt for a foreign or malformed datagram.
std::optional<MsgType> readHeader(ByteReader& r);
inline bool isSessionType(MsgType t) { return static_cast<uint8_t>(t) >= 0x20; }
// Header plus session id for a session datagram.
void writeSessionHeader(ByteWriter& w, MsgType type, uint64_t sessionId);
// The session id of a session datagram; nullopt for anything else.
std::optional<uint64_t> peekSessionId(std::span<const uint8_t> datagram);

// Padded to the size of the challenge it draws, so the server is no amplifier.
struct RegRequest {
  std::string did;
  Nonce nonce{};
  Bytes encode() const;
  static std::optional<RegRequest> decode(ByteReader& r);
};

struct RegChallenge {
  std::string did;
  Nonce nonce{};  // the request's, echoed: an off-path sender cannot answer for the server
  Cookie cookie{};
  Bytes encode() const;
  static std::optional<RegChallenge> decode(ByteReader& r);
};

// Authenticated by HMAC-SHA256 under the DID's secret over every byte before the MAC.
struct Register {
  std::string did;
  Cookie cookie{};
  uint8_t flags = 0;
  net::Address local;
  Bytes encodeSigned(const Secret& secret) const;
  // Decodes and checks the MAC with the secret looked up by DID; nullopt when malformed.
  static std::optional<Register> decode(ByteReader& r, Mac* mac);
  // Constant-time check of `mac` over the datagram `raw` (which ends with the MAC).
  static bool verify(std::span<const uint8_t> raw, const Secret& secret);
};

// Authenticated like Register when the server knows the DID's secret (otherwise the MAC is zero).
struct RegAck {
  std::string did;
  Cookie cookie{};
  RegStatus status = RegStatus::kRefused;
  net::Address publicAddress;
  uint32_t ttlMs = 0;
  Bytes encodeSigned(const Secret* secret) const;
  static std::optional<RegAck> decode(ByteReader& r);
  // Constant-time check of the MAC that ends `raw`.
  static bool verify(std::span<const uint8_t> raw, const Secret& secret) {
    return Register::verify(raw, secret);
  }
};

// A TURN server and short-lived credentials for it (username "<expiry>:<tag>", password derived
// from the TURN server's shared secret), handed to an end of a session inside its sealed answer.
// Absent when the rendezvous server names no TURN servers; then the bytes are those of before.
struct TurnGrant {
  net::Address server;
  std::string username;  // 1 to kMaxTurnField printable ASCII characters
  std::string password;  // likewise
  bool operator==(const TurnGrant&) const = default;
};
constexpr size_t kMaxTurnField = 128;

// Padded by its fields to more than the address proof it may draw.
struct Lookup {
  uint64_t nonce = 0;
  std::string did;
  uint8_t flags = 0;
  net::Address local;
  Key viewerKey{};  // the viewer's fresh X25519 public key: the answer is sealed to it
  Cookie cookie{};  // the server's address proof, zero on the first try
  Bytes encode() const;
  static std::optional<Lookup> decode(ByteReader& r);
};

// In the clear: the nonce and whether this is an address proof (then the cookie follows) or an
// answer (then a crypto_box from the server's long-term key to the viewer's key follows, holding
// the nonce again and every other field).
struct LookupReply {
  uint64_t nonce = 0;
  LookupStatus status = LookupStatus::kOffline;
  Cookie cookie{};
  uint64_t sessionId = 0;
  uint8_t flags = 0;
  net::Address devicePublic;
  net::Address deviceLocal;
  net::Address viewerPublic;
  Key sessionKey{};
  std::optional<TurnGrant> turn;  // only in an answer that found the device
  Bytes encodeProof() const;
  // Empty when viewerKey is degenerate.
  Bytes encodeSealed(const Key& viewerKey, const Key& serverSecret) const;
  // The nonce and kind of any reply, without keys (to find the session it belongs to).
  static std::optional<std::pair<uint64_t, bool>> peek(std::span<const uint8_t> datagram);
  // A whole reply: a proof as it is, an answer opened and checked with the keys.
  static std::optional<LookupReply> decode(std::span<const uint8_t> datagram, const Key& serverPublic,
                                           const Key& viewerSecret);
};

// Sealed under the key derived from the DID's secret (deriveInviteKey): only the server that
// knows the secret can invite, and only the device learns the session key.
struct Invite {
  uint64_t sessionId = 0;
  uint8_t flags = 0;
  net::Address viewerPublic;
  net::Address viewerLocal;
  std::string did;
  Cookie registration{};  // the cookie of the registration it belongs to (a replay goes stale)
  Key sessionKey{};
  std::optional<TurnGrant> turn;
  Bytes encodeSealed(const Key& inviteKey) const;
  static std::optional<Invite> decode(std::span<const uint8_t> datagram, const Key& inviteKey);
};

// Sent by the server to a source address it does not know for a pairing: the cookie binds that
// address, the session id and a 10 s epoch. Smaller than any session datagram that draws it.
struct RelayChallenge {
  uint64_t sessionId = 0;
  Cookie cookie{};
  Bytes encode() const;
  static std::optional<RelayChallenge> decode(ByteReader& r);
};

// The answer from the new address: which side moved, the cookie echoed, and HMAC-SHA256 under the
// session's relay key (deriveRelayKey) over every byte before the MAC.
struct RelayRebind {
  uint64_t sessionId = 0;
  uint8_t role = 0;  // 0 viewer, 1 device
  Cookie cookie{};
  Bytes encodeSigned(const Key& relayKey) const;
  static std::optional<RelayRebind> decode(ByteReader& r);
  // Constant-time check of the MAC that ends `raw`.
  static bool verify(std::span<const uint8_t> raw, const Key& relayKey) {
    return Register::verify(raw, relayKey);
  }
};

}  // namespace p2p::wire

#endif  // VOXA_P2P_WIRE_MESSAGES_H
