/*
 * Turns registration, look-up, invite and relay messages into datagrams and back, each decoder
 * reading the fields in the order its encoder wrote them. Most decoders take a reader that
 * readHeader has already moved past the header; LookupReply and Invite take the whole datagram,
 * because they check the header and open a sealed body themselves. Signed messages end in an HMAC
 * that decode does not check, so a receiver also runs verify over the raw bytes. The optional IPv6
 * block and TURN grant come after the address fields, and finish refuses a message that is cut
 * short or has bytes left over.
 */
#include "wire/messages.h"

#include <sodium.h>

#include <algorithm>

namespace p2p::wire {
namespace {

constexpr uint8_t kMagic0 = 'V';
constexpr uint8_t kMagic1 = 'X';
constexpr uint8_t kVersion = 1;

// Copies at most 23 characters into the 24-byte field, so readDid finds a terminating zero. A
// longer DID is cut here, not refused; callers should hold one that isValidDid accepts.
void writeDid(ByteWriter& w, const std::string& did) {
  std::array<uint8_t, kDidCapacity> field{};
  std::copy_n(did.begin(), std::min(did.size(), kDidCapacity - 1), field.begin());
  w.raw(field);
}

// Needs a zero within the 24 bytes and a valid DID before it; bytes after the first zero are
// ignored. A field that starts with zero gives an empty DID, which isValidDid refuses.
std::optional<std::string> readDid(ByteReader& r) {
  std::array<uint8_t, kDidCapacity> field{};
  r.raw(field.data(), field.size());
  const auto end = std::find(field.begin(), field.end(), 0);
  if (end == field.end()) return std::nullopt;
  std::string did(field.begin(), end);
  if (!isValidDid(did)) return std::nullopt;
  return did;
}

void writeAddress(ByteWriter& w, const net::Address& a) {
  w.u32(a.ip);
  w.u16(a.port);
}

net::Address readAddress(ByteReader& r) {
  net::Address a;
  a.ip = r.u32();
  a.port = r.u16();
  return a;
}

constexpr std::array<uint8_t, 16> kNoIp6{};

// Makes the block bit follow what the message holds, whatever the caller left in it: 0x02 becomes
// 0x06 with an IPv6 address and stays 0x02 without. Decoders call it with false after reading the
// block, so the decoded flags show no trace of it.
uint8_t blockFlag(uint8_t flags, bool v6) {
  return static_cast<uint8_t>(v6 ? flags | kFlagIpv6Block : flags & ~kFlagIpv6Block);
}

bool anyV6(std::initializer_list<const net::Address*> fields) {
  return std::any_of(fields.begin(), fields.end(), [](const net::Address* a) { return a->isV6(); });
}

// The entries carry no labels: position alone ties an entry to its field, so encoder and decoder
// must list the same fields in the same order.
void writeIpv6Block(ByteWriter& w, std::initializer_list<const net::Address*> fields) {
  for (const net::Address* a : fields) w.raw(a->isV6() ? a->ip6 : kNoIp6);
}

// Reads the block's entries into `fields`, whose fixed parts were read before. False for an entry
// beside a fixed field that holds an IPv4 address, or one that is IPv4-mapped.
bool readIpv6Block(ByteReader& r, std::initializer_list<net::Address*> fields) {
  for (net::Address* a : fields) {
    std::array<uint8_t, 16> bytes{};
    r.raw(bytes.data(), bytes.size());
    // A zero entry leaves the fixed field as it was read.
    if (bytes == kNoIp6) continue;
    const net::Address v6 = net::Address::fromIp6(bytes, a->port);
    if (a->ip != 0 || !v6.isV6()) return false;
    *a = v6;
  }
  return r.ok();
}

// The length goes out as one byte and is not checked here, so the text must already keep to
// kMaxTurnField; readTurnText refuses a longer one.
void writeTurnText(ByteWriter& w, const std::string& text) {
  w.u8(static_cast<uint8_t>(text.size()));
  w.raw(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// A length-prefixed field of 1 to kMaxTurnField printable ASCII characters; nullopt otherwise.
std::optional<std::string> readTurnText(ByteReader& r) {
  const size_t size = r.u8();
  std::string text(size, '\0');
  r.raw(reinterpret_cast<uint8_t*>(text.data()), size);
  // A space is refused as well. Bytes from 0x80 up fail on either kind of platform: they are
  // negative where char is signed and above 0x7e where it is not.
  const bool printable = std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
  if (!r.ok() || size == 0 || size > kMaxTurnField || !printable) return std::nullopt;
  return text;
}

// Written only when there is a grant, so answers without one keep their old bytes.
void writeTurnGrant(ByteWriter& w, const std::optional<TurnGrant>& grant) {
  if (!grant) return;
  writeAddress(w, grant->server);
  writeTurnText(w, grant->username);
  writeTurnText(w, grant->password);
}

// A grant when bytes follow the fixed fields; false when they do not form one.
bool readTurnGrant(ByteReader& r, std::optional<TurnGrant>* grant) {
  // The grant has no flag of its own and is recognised by bytes being left, which works only while
  // it is the last part of the body.
  if (r.remaining() == 0) return true;
  TurnGrant g;
  g.server = readAddress(r);
  auto username = readTurnText(r);
  auto password = readTurnText(r);
  if (!username || !password || !g.server.isSet()) return false;
  g.username = std::move(*username);
  g.password = std::move(*password);
  *grant = std::move(g);
  return true;
}

// The TURN server's IPv6 address from the block (read before the grant) into the grant; false
// when the block names one but no grant follows.
bool applyTurnServerIp6(const net::Address& fromBlock, std::optional<TurnGrant>* grant) {
  if (!fromBlock.isV6()) return true;
  // As in readIpv6Block, an address from the block is accepted only beside a fixed field of
  // 0.0.0.0. The grant keeps the port it was read with.
  if (!*grant || grant->value().server.ip != 0) return false;
  grant->value().server = net::Address::fromIp6(fromBlock.ip6, grant->value().server.port);
  return true;
}

// A decoded message is accepted only when every field was present and nothing trails it.
template <typename T>
std::optional<T> finish(const ByteReader& r, T value) {
  if (!r.ok() || r.remaining() != 0) return std::nullopt;
  return value;
}

}  // namespace

bool isValidDid(std::string_view did) {
  // The bound leaves room for the terminating zero: 23 characters pass, 24 do not.
  if (did.empty() || did.size() >= kDidCapacity) return false;
  return std::all_of(did.begin(), did.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; });
}

void writeHeader(ByteWriter& w, MsgType type) {
  w.u8(kMagic0);
  w.u8(kMagic1);
  w.u8(kVersion);
  w.u8(static_cast<uint8_t>(type));
}

std::optional<MsgType> readHeader(ByteReader& r) {
  const uint8_t m0 = r.u8();
  const uint8_t m1 = r.u8();
  const uint8_t version = r.u8();
  const uint8_t type = r.u8();
  if (!r.ok() || m0 != kMagic0 || m1 != kMagic1 || version != kVersion) return std::nullopt;
  // The type byte is not compared with the enumerators, so an unknown value comes back as a
  // MsgType without a name. Callers have to test for the types they handle.
  return static_cast<MsgType>(type);
}

void writeSessionHeader(ByteWriter& w, MsgType type, uint64_t sessionId) {
  writeHeader(w, type);
  w.u64(sessionId);
}

// Reads just the first 12 bytes and uses no key, so the id is only what the datagram claims.
std::optional<uint64_t> peekSessionId(std::span<const uint8_t> datagram) {
  ByteReader r(datagram);
  const auto type = readHeader(r);
  if (!type || !isSessionType(*type)) return std::nullopt;
  const uint64_t id = r.u64();
  if (!r.ok()) return std::nullopt;
  return id;
}

// Comes to 76 bytes (header 4, DID 24, nonce 16, padding 32), exactly the size of a RegChallenge.
// A change to either message has to keep the two sizes in step.
Bytes RegRequest::encode() const {
  Bytes out;
  ByteWriter w(out);
  writeHeader(w, MsgType::kRegRequest);
  writeDid(w, did);
  w.raw(nonce);
  w.raw(Cookie{});  // padding: as long as the challenge
  return out;
}

std::optional<RegRequest> RegRequest::decode(ByteReader& r) {
  RegRequest m;
  auto did = readDid(r);
  if (!did) return std::nullopt;
  m.did = *did;
  r.raw(m.nonce.data(), m.nonce.size());
  Cookie padding{};
  // The padding's content is ignored, but reading it makes finish insist on its full length.
  r.raw(padding.data(), padding.size());
  return finish(r, m);
}

Bytes RegChallenge::encode() const {
  Bytes out;
  ByteWriter w(out);
  writeHeader(w, MsgType::kRegChallenge);
  writeDid(w, did);
  w.raw(nonce);
  w.raw(cookie);
  return out;
}

std::optional<RegChallenge> RegChallenge::decode(ByteReader& r) {
  RegChallenge m;
  auto did = readDid(r);
  if (!did) return std::nullopt;
  m.did = *did;
  r.raw(m.nonce.data(), m.nonce.size());
  r.raw(m.cookie.data(), m.cookie.size());
  return finish(r, m);
}

// The MAC covers whatever is in `out` when it is computed, so flags, address and block must be
// written before it. With an IPv4 address that is 67 signed bytes plus 32 of MAC, 99 in all; the
// IPv6 block makes it 115.
Bytes Register::encodeSigned(const Secret& secret) const {
  Bytes out;
  ByteWriter w(out);
  writeHeader(w, MsgType::kRegister);
  writeDid(w, did);
  w.raw(cookie);
  const bool v6 = local.isV6();
  w.u8(blockFlag(flags, v6));
  writeAddress(w, local);
  if (v6) writeIpv6Block(w, {&local});
  Mac mac{};
  crypto_auth_hmacsha256(mac.data(), out.data(), out.size(), secret.data());
  w.raw(mac);
  return out;
}

// Hands the MAC out unchecked, because the secret is looked up by the DID, which is known only
// after decoding. Until verify has passed over the whole datagram, header included, the fields are
// unproven.
std::optional<Register> Register::decode(ByteReader& r, Mac* mac) {
  Register m;
  auto did = readDid(r);
  if (!did) return std::nullopt;
  m.did = *did;
  r.raw(m.cookie.data(), m.cookie.size());
  m.flags = r.u8();
  m.local = readAddress(r);
  // The block lies between the address and the MAC, so it must be consumed first or its bytes
  // would be taken for the MAC.
  if ((m.flags & kFlagIpv6Block) && !readIpv6Block(r, {&m.local})) return std::nullopt;
  m.flags = blockFlag(m.flags, false);
  r.raw(mac->data(), mac->size());
  return finish(r, m);
}

bool Register::verify(std::span<const uint8_t> raw, const Secret& secret) {
  // Without this test the subtraction below would wrap around for fewer than 32 bytes.
  if (raw.size() < sizeof(Mac)) return false;
  const size_t signedSize = raw.size() - sizeof(Mac);
  return crypto_auth_hmacsha256_verify(raw.data() + signedSize, raw.data(), signedSize, secret.data()) == 0;
}

// A null secret leaves the MAC at 32 zero bytes. The message has no flags byte, so the length
// alone tells the decoder whether a block is present.
Bytes RegAck::encodeSigned(const Secret* secret) const {
  Bytes out;
  ByteWriter w(out);
  writeHeader(w, MsgType::kRegAck);
  writeDid(w, did);
  w.raw(cookie);
  w.u8(static_cast<uint8_t>(status));
  writeAddress(w, publicAddress);
  w.u32(ttlMs);
  // Only an end that reached the server over IPv6 is told an IPv6 address, and it reads them.
  if (publicAddress.isV6()) writeIpv6Block(w, {&publicAddress});
  Mac mac{};
  if (secret) crypto_auth_hmacsha256(mac.data(), out.data(), out.size(), secret->data());
  w.raw(mac);
  return out;
}

std::optional<RegAck> RegAck::decode(ByteReader& r) {
  RegAck m;
  auto did = readDid(r);
  if (!did) return std::nullopt;
  m.did = *did;
  r.raw(m.cookie.data(), m.cookie.size());
  m.status = static_cast<RegStatus>(r.u8());
  m.publicAddress = readAddress(r);
  m.ttlMs = r.u32();
  // After the fixed fields an IPv4 answer has 32 bytes left, the MAC, and one with a block has 48.
  // Lengths in between run out while the MAC is read, longer ones leave a rest, and finish refuses
  // both.
  if (r.remaining() > sizeof(Mac) && !readIpv6Block(r, {&m.publicAddress})) return std::nullopt;
  // Read only to account for its length and then dropped; RegAck::verify checks it on the raw
  // datagram.
  Mac mac{};
  r.raw(mac.data(), mac.size());
  return finish(r, m);
}

Bytes Lookup::encode() const {
  Bytes out;
  ByteWriter w(out);
  writeHeader(w, MsgType::kLookup);
  w.u64(nonce);
  writeDid(w, did);
  const bool v6 = local.isV6();
  w.u8(blockFlag(flags, v6));
  writeAddress(w, local);
  w.raw(viewerKey);
  w.raw(cookie);
  // Here the block goes last, after the cookie, and not right behind the address as in Register.
  if (v6) writeIpv6Block(w, {&local});
  return out;
}

std::optional<Lookup> Lookup::decode(ByteReader& r) {
  Lookup m;
  m.nonce = r.u64();
  auto did = readDid(r);
  if (!did) return std::nullopt;
  m.did = *did;
  m.flags = r.u8();
  m.local = readAddress(r);
  r.raw(m.viewerKey.data(), m.viewerKey.size());
  r.raw(m.cookie.data(), m.cookie.size());
  if ((m.flags & kFlagIpv6Block) && !readIpv6Block(r, {&m.local})) return std::nullopt;
  m.flags = blockFlag(m.flags, false);
  return finish(r, m);
}

namespace {
constexpr uint8_t kReplyProof = 1;
constexpr uint8_t kReplySealed = 2;
// Header 4, nonce 8 and kind 1 make 13 bytes in the clear. Both encoders write this prefix and
// decode skips it by this constant, so they must change together.
constexpr size_t kReplyPrefix = kHeaderSize + 8 + 1;
}  // namespace

Bytes LookupReply::encodeProof() const {
  Bytes out;
  ByteWriter w(out);
  writeHeader(w, MsgType::kLookupReply);
  w.u64(nonce);
  w.u8(kReplyProof);
  w.raw(cookie);
  return out;
}

Bytes LookupReply::encodeSealed(const Key& viewerKey, const Key& serverSecret) const {
  Bytes prefix;
  ByteWriter p(prefix);
  writeHeader(p, MsgType::kLookupReply);
  p.u64(nonce);
  p.u8(kReplySealed);
  Bytes body;
  ByteWriter w(body);
  // Repeated inside the box because boxSeal does not authenticate the prefix; decode compares the
  // two copies.
  w.u64(nonce);
  w.u8(static_cast<uint8_t>(status));
  w.u64(sessionId);
  // Without a grant a default address takes the fourth place, so the block has the same four
  // entries, 64 bytes, either way.
  const net::Address turnServer = turn ? turn->server : net::Address{};
  const bool v6 = anyV6({&devicePublic, &deviceLocal, &viewerPublic, &turnServer});
  w.u8(blockFlag(flags, v6));
  writeAddress(w, devicePublic);
  writeAddress(w, deviceLocal);
  writeAddress(w, viewerPublic);
  w.raw(sessionKey);
  if (v6) writeIpv6Block(w, {&devicePublic, &deviceLocal, &viewerPublic, &turnServer});
  writeTurnGrant(w, turn);
  Bytes out = boxSeal(prefix, body, viewerKey, serverSecret);
  // The body holds the session key and the TURN password in plain form, so it is cleared before
  // its memory is released.
  wipe(body);
  return out;
}

// The second value of the pair is true for an address proof and false for a sealed answer.
std::optional<std::pair<uint64_t, bool>> LookupReply::peek(std::span<const uint8_t> datagram) {
  ByteReader r(datagram);
  if (readHeader(r) != MsgType::kLookupReply) return std::nullopt;
  const uint64_t nonce = r.u64();
  const uint8_t kind = r.u8();
  if (!r.ok() || (kind != kReplyProof && kind != kReplySealed)) return std::nullopt;
  return std::make_pair(nonce, kind == kReplyProof);
}

std::optional<LookupReply> LookupReply::decode(std::span<const uint8_t> datagram, const Key& serverPublic,
                                               const Key& viewerSecret) {
  const auto kind = peek(datagram);
  if (!kind) return std::nullopt;
  LookupReply m;
  m.nonce = kind->first;
  if (kind->second) {
    // peek has already read these 13 bytes, so the subspan stays inside the datagram.
    ByteReader r(datagram.subspan(kReplyPrefix));
    // A proof carries no status byte; its kind byte stands for this status.
    m.status = LookupStatus::kProveAddress;
    r.raw(m.cookie.data(), m.cookie.size());
    return finish(r, m);
  }
  Bytes body;
  if (!boxOpen(datagram, kReplyPrefix, serverPublic, viewerSecret, &body)) return std::nullopt;
  ByteReader r(body);
  const uint64_t innerNonce = r.u64();
  m.status = static_cast<LookupStatus>(r.u8());
  m.sessionId = r.u64();
  m.flags = r.u8();
  m.devicePublic = readAddress(r);
  m.deviceLocal = readAddress(r);
  m.viewerPublic = readAddress(r);
  r.raw(m.sessionKey.data(), m.sessionKey.size());
  net::Address turnServer;
  const bool blockOk = !(m.flags & kFlagIpv6Block) ||
                       readIpv6Block(r, {&m.devicePublic, &m.deviceLocal, &m.viewerPublic, &turnServer});
  m.flags = blockFlag(m.flags, false);
  // The order follows the wire: the block precedes the grant, so the TURN server's IPv6 address
  // waits in turnServer until there is a grant to put it in.
  const bool grantOk = blockOk && readTurnGrant(r, &m.turn) && applyTurnServerIp6(turnServer, &m.turn);
  // Runs before the checks below so that a refused body is cleared too. It zeroes the bytes but
  // keeps the size, so the reader's count in finish still holds.
  wipe(body);
  // The inner nonce must match the clear one, and a sealed answer may not claim kProveAddress,
  // which belongs to the proof form alone.
  if (!grantOk || innerNonce != m.nonce || m.status == LookupStatus::kProveAddress) return std::nullopt;
  return finish(r, m);
}

Bytes Invite::encodeSealed(const Key& inviteKey) const {
  Bytes header;
  ByteWriter h(header);
  writeHeader(h, MsgType::kInvite);
  Bytes body;
  ByteWriter w(body);
  w.u64(sessionId);
  const net::Address turnServer = turn ? turn->server : net::Address{};
  // The block has three entries here, 48 bytes; decode lists them in the same order.
  const bool v6 = anyV6({&viewerPublic, &viewerLocal, &turnServer});
  w.u8(blockFlag(flags, v6));
  writeAddress(w, viewerPublic);
  writeAddress(w, viewerLocal);
  writeDid(w, did);
  w.raw(registration);
  w.raw(sessionKey);
  if (v6) writeIpv6Block(w, {&viewerPublic, &viewerLocal, &turnServer});
  writeTurnGrant(w, turn);
  Bytes out = sealWithKey(header, body, inviteKey);
  wipe(body);
  return out;
}

std::optional<Invite> Invite::decode(std::span<const uint8_t> datagram, const Key& inviteKey) {
  ByteReader header(datagram);
  if (readHeader(header) != MsgType::kInvite) return std::nullopt;
  Bytes body;
  if (!openWithKey(datagram, kHeaderSize, inviteKey, &body)) return std::nullopt;
  ByteReader r(body);
  Invite m;
  m.sessionId = r.u64();
  m.flags = r.u8();
  m.viewerPublic = readAddress(r);
  m.viewerLocal = readAddress(r);
  // A bad DID does not return at once: reading goes on so that the body is wiped first, and the
  // test follows below.
  auto did = readDid(r);
  r.raw(m.registration.data(), m.registration.size());
  r.raw(m.sessionKey.data(), m.sessionKey.size());
  net::Address turnServer;
  const bool blockOk =
      !(m.flags & kFlagIpv6Block) || readIpv6Block(r, {&m.viewerPublic, &m.viewerLocal, &turnServer});
  m.flags = blockFlag(m.flags, false);
  const bool grantOk = blockOk && readTurnGrant(r, &m.turn) && applyTurnServerIp6(turnServer, &m.turn);
  wipe(body);
  if (!did || !grantOk) return std::nullopt;
  m.did = *did;
  return finish(r, m);
}

// ---- relay re-binding -----------------------------------------------------------------------

Bytes RelayChallenge::encode() const {
  Bytes out;
  ByteWriter w(out);
  writeHeader(w, MsgType::kRelayChallenge);
  w.u64(sessionId);
  w.raw(cookie);
  return out;
}

std::optional<RelayChallenge> RelayChallenge::decode(ByteReader& r) {
  RelayChallenge m;
  m.sessionId = r.u64();
  r.raw(m.cookie.data(), m.cookie.size());
  return finish(r, m);
}

// The role and cookie are under the MAC, so neither can be changed on the way without the relay
// key. The datagram is 77 bytes, the first 45 of them signed.
Bytes RelayRebind::encodeSigned(const Key& relayKey) const {
  Bytes out;
  ByteWriter w(out);
  writeHeader(w, MsgType::kRelayRebind);
  w.u64(sessionId);
  w.u8(role);
  w.raw(cookie);
  Mac mac{};
  crypto_auth_hmacsha256(mac.data(), out.data(), out.size(), relayKey.data());
  w.raw(mac);
  return out;
}

std::optional<RelayRebind> RelayRebind::decode(ByteReader& r) {
  RelayRebind m;
  m.sessionId = r.u64();
  m.role = r.u8();
  r.raw(m.cookie.data(), m.cookie.size());
  Mac mac{};
  r.raw(mac.data(), mac.size());
  // Only 0 and 1 name a side. The MAC just read is not checked here; RelayRebind::verify does that
  // on the raw datagram.
  if (m.role > 1) return std::nullopt;
  return finish(r, m);
}

}  // namespace p2p::wire
