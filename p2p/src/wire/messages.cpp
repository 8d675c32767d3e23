#include "wire/messages.h"

#include <sodium.h>

#include <algorithm>

namespace p2p::wire {
namespace {

constexpr uint8_t kMagic0 = 'V';
constexpr uint8_t kMagic1 = 'X';
constexpr uint8_t kVersion = 1;

void WriteDid(ByteWriter& w, const std::string& did) {
  std::array<uint8_t, kDidCapacity> field{};
  std::copy_n(did.begin(), std::min(did.size(), kDidCapacity - 1), field.begin());
  w.Raw(field);
}

std::optional<std::string> ReadDid(ByteReader& r) {
  std::array<uint8_t, kDidCapacity> field{};
  r.Raw(field.data(), field.size());
  const auto end = std::find(field.begin(), field.end(), 0);
  if (end == field.end()) return std::nullopt;
  std::string did(field.begin(), end);
  if (!IsValidDid(did)) return std::nullopt;
  return did;
}

void WriteAddress(ByteWriter& w, const net::Address& a) {
  w.U32(a.ip);
  w.U16(a.port);
}

net::Address ReadAddress(ByteReader& r) {
  net::Address a;
  a.ip = r.U32();
  a.port = r.U16();
  return a;
}

// A decoded message is accepted only when every field was present and nothing trails it.
template <typename T>
std::optional<T> Finish(const ByteReader& r, T value) {
  if (!r.ok() || r.Remaining() != 0) return std::nullopt;
  return value;
}

}  // namespace

bool IsValidDid(std::string_view did) {
  if (did.empty() || did.size() >= kDidCapacity) return false;
  return std::all_of(did.begin(), did.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; });
}

void WriteHeader(ByteWriter& w, MsgType type) {
  w.U8(kMagic0);
  w.U8(kMagic1);
  w.U8(kVersion);
  w.U8(static_cast<uint8_t>(type));
}

std::optional<MsgType> ReadHeader(ByteReader& r) {
  const uint8_t m0 = r.U8();
  const uint8_t m1 = r.U8();
  const uint8_t version = r.U8();
  const uint8_t type = r.U8();
  if (!r.ok() || m0 != kMagic0 || m1 != kMagic1 || version != kVersion) return std::nullopt;
  return static_cast<MsgType>(type);
}

void WriteSessionHeader(ByteWriter& w, MsgType type, uint64_t sessionId) {
  WriteHeader(w, type);
  w.U64(sessionId);
}

std::optional<uint64_t> PeekSessionId(std::span<const uint8_t> datagram) {
  ByteReader r(datagram);
  const auto type = ReadHeader(r);
  if (!type || !IsSessionType(*type)) return std::nullopt;
  const uint64_t id = r.U64();
  if (!r.ok()) return std::nullopt;
  return id;
}

Bytes RegRequest::Encode() const {
  Bytes out;
  ByteWriter w(out);
  WriteHeader(w, MsgType::kRegRequest);
  WriteDid(w, did);
  return out;
}

std::optional<RegRequest> RegRequest::Decode(ByteReader& r) {
  RegRequest m;
  auto did = ReadDid(r);
  if (!did) return std::nullopt;
  m.did = *did;
  return Finish(r, m);
}

Bytes RegChallenge::Encode() const {
  Bytes out;
  ByteWriter w(out);
  WriteHeader(w, MsgType::kRegChallenge);
  WriteDid(w, did);
  w.Raw(cookie);
  return out;
}

std::optional<RegChallenge> RegChallenge::Decode(ByteReader& r) {
  RegChallenge m;
  auto did = ReadDid(r);
  if (!did) return std::nullopt;
  m.did = *did;
  r.Raw(m.cookie.data(), m.cookie.size());
  return Finish(r, m);
}

Bytes Register::EncodeSigned(const Secret& secret) const {
  Bytes out;
  ByteWriter w(out);
  WriteHeader(w, MsgType::kRegister);
  WriteDid(w, did);
  w.Raw(cookie);
  w.U8(flags);
  WriteAddress(w, local);
  Mac mac{};
  crypto_auth_hmacsha256(mac.data(), out.data(), out.size(), secret.data());
  w.Raw(mac);
  return out;
}

std::optional<Register> Register::Decode(ByteReader& r, Mac* mac) {
  Register m;
  auto did = ReadDid(r);
  if (!did) return std::nullopt;
  m.did = *did;
  r.Raw(m.cookie.data(), m.cookie.size());
  m.flags = r.U8();
  m.local = ReadAddress(r);
  r.Raw(mac->data(), mac->size());
  return Finish(r, m);
}

bool Register::Verify(std::span<const uint8_t> raw, const Secret& secret) {
  if (raw.size() < sizeof(Mac)) return false;
  const size_t signedSize = raw.size() - sizeof(Mac);
  return crypto_auth_hmacsha256_verify(raw.data() + signedSize, raw.data(), signedSize, secret.data()) == 0;
}

Bytes RegAck::Encode() const {
  Bytes out;
  ByteWriter w(out);
  WriteHeader(w, MsgType::kRegAck);
  WriteDid(w, did);
  w.Raw(cookie);
  w.U8(static_cast<uint8_t>(status));
  WriteAddress(w, publicAddress);
  w.U32(ttlMs);
  return out;
}

std::optional<RegAck> RegAck::Decode(ByteReader& r) {
  RegAck m;
  auto did = ReadDid(r);
  if (!did) return std::nullopt;
  m.did = *did;
  r.Raw(m.cookie.data(), m.cookie.size());
  m.status = static_cast<RegStatus>(r.U8());
  m.publicAddress = ReadAddress(r);
  m.ttlMs = r.U32();
  return Finish(r, m);
}

Bytes Lookup::Encode() const {
  Bytes out;
  ByteWriter w(out);
  WriteHeader(w, MsgType::kLookup);
  w.U64(nonce);
  WriteDid(w, did);
  w.U8(flags);
  WriteAddress(w, local);
  return out;
}

std::optional<Lookup> Lookup::Decode(ByteReader& r) {
  Lookup m;
  m.nonce = r.U64();
  auto did = ReadDid(r);
  if (!did) return std::nullopt;
  m.did = *did;
  m.flags = r.U8();
  m.local = ReadAddress(r);
  return Finish(r, m);
}

Bytes LookupReply::Encode() const {
  Bytes out;
  ByteWriter w(out);
  WriteHeader(w, MsgType::kLookupReply);
  w.U64(nonce);
  w.U8(static_cast<uint8_t>(status));
  w.U64(sessionId);
  w.U8(flags);
  WriteAddress(w, devicePublic);
  WriteAddress(w, deviceLocal);
  WriteAddress(w, viewerPublic);
  return out;
}

std::optional<LookupReply> LookupReply::Decode(ByteReader& r) {
  LookupReply m;
  m.nonce = r.U64();
  m.status = static_cast<LookupStatus>(r.U8());
  m.sessionId = r.U64();
  m.flags = r.U8();
  m.devicePublic = ReadAddress(r);
  m.deviceLocal = ReadAddress(r);
  m.viewerPublic = ReadAddress(r);
  return Finish(r, m);
}

Bytes Invite::Encode() const {
  Bytes out;
  ByteWriter w(out);
  WriteHeader(w, MsgType::kInvite);
  w.U64(sessionId);
  w.U8(flags);
  WriteAddress(w, viewerPublic);
  WriteAddress(w, viewerLocal);
  WriteDid(w, did);
  return out;
}

std::optional<Invite> Invite::Decode(ByteReader& r) {
  Invite m;
  m.sessionId = r.U64();
  m.flags = r.U8();
  m.viewerPublic = ReadAddress(r);
  m.viewerLocal = ReadAddress(r);
  auto did = ReadDid(r);
  if (!did) return std::nullopt;
  m.did = *did;
  return Finish(r, m);
}

}  // namespace p2p::wire
