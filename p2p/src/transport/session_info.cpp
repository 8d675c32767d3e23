/*
 * Translates a SessionInfo to and from a fixed-size byte record, with every field at a set offset.
 * Encoding clears the record and then writes the fields through small byte-order helpers. Decoding
 * reads the offsets shared with applications mostly through the public P2P_Info_* readers, and the
 * offsets private to this code through the local get helpers. Both directions must agree on each
 * field's offset, width and byte order, so a change to one needs the same change in the other.
 */
#include "transport/session_info.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "p2p/p2p_api.h"

namespace p2p::transport {
namespace {

// The fields the viewer application reads (remote address and mode) are in network byte order,
// the others in the host's little-endian order.
constexpr size_t kFormatOffset = 0;
constexpr size_t kLocalPortOffset = 12;
constexpr size_t kLocalIpOffset = 14;
constexpr size_t kPublicPortOffset = 18;
constexpr size_t kPublicIpOffset = 20;
constexpr size_t kDidOffset = 24;
// Bytes 24 to 46 hold the text; the next private field starts at 48.
constexpr size_t kDidBytes = 23;
constexpr size_t kOpenMsOffset = 48;
constexpr size_t kSrttOffset = 52;
constexpr size_t kRoleOffset = 56;

// The helpers write byte by byte, so neither the record's alignment nor the host's byte order
// matters. Port 8080 (0x1F90) becomes 90 1F here and 1F 90 in putU16Be.
void putU16Le(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void putU32Le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void putU16Be(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void putU32Be(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint32_t getU32Le(const uint8_t* p) {
  uint32_t v = 0;
  // Widened to 32 bits before the shift: a plain byte would promote to int, and a top byte of 0x80
  // or more shifted by 24 would not fit in it.
  for (int i = 0; i < 4; ++i) v |= uint32_t{p[i]} << (8 * i);
  return v;
}
uint16_t getU16Be(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t getU32Be(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}

// The reserved bytes an IPv6 address fills, in its byte order (P2P_Info_RemoteIp6 reads them).
void putRemoteIp6(uint8_t* record, const std::array<uint8_t, 16>& ip6) {
  // The 16 bytes do not fit in one gap, so they are split 2 + 12 + 2 over three reserved places.
  std::copy_n(ip6.begin(), 2, record + P2P_INFO_OFFSET_REMOTE_IP6_A);
  std::copy_n(ip6.begin() + 2, 12, record + P2P_INFO_OFFSET_REMOTE_IP6_B);
  std::copy_n(ip6.begin() + 14, 2, record + P2P_INFO_OFFSET_REMOTE_IP6_C);
}

}  // namespace

void encodeSessionInfo(const SessionInfo& info, uint8_t* record) {
  // Clearing first matters: a short did relies on the zeros after it to mark its end, and the IPv6
  // pieces stay zero for an IPv4 remote.
  std::memset(record, 0, P2P_SESSION_INFO_SIZE);
  putU16Le(record + kFormatOffset, 1);
  putU16Le(record + P2P_INFO_OFFSET_FAMILY, info.remote.isV6() ? P2P_FAMILY_IPV6 : P2P_FAMILY_IPV4);
  putU16Be(record + P2P_INFO_OFFSET_REMOTE_PORT, info.remote.port);
  putU32Be(record + P2P_INFO_OFFSET_REMOTE_IP, info.remote.ip);  // 0 for IPv6
  if (info.remote.isV6()) putRemoteIp6(record, info.remote.ip6);
  // The local and public fields have room for IPv4 only: an IPv6 one shows its port and ip 0.
  putU16Be(record + kLocalPortOffset, info.local.port);
  putU32Be(record + kLocalIpOffset, info.local.ip);
  putU16Be(record + kPublicPortOffset, info.selfPublic.port);
  putU32Be(record + kPublicIpOffset, info.selfPublic.ip);
  // A longer did is cut to 23 bytes, and one that fills the field has no terminator inside it.
  std::memcpy(record + kDidOffset, info.did.data(), std::min(info.did.size(), kDidBytes));
  putU32Le(record + kOpenMsOffset, info.openMs);
  putU32Le(record + kSrttOffset, info.srttUs);
  putU32Le(record + kRoleOffset, info.role);
  putU32Le(record + P2P_INFO_OFFSET_RATE, info.rateBytesPerSecond);
  putU32Le(record + P2P_INFO_OFFSET_MIN_RTT, info.minRttUs);
  record[P2P_INFO_OFFSET_MODE] = info.relayed ? P2P_MODE_RELAY : P2P_MODE_DIRECT;
  record[P2P_INFO_OFFSET_AUTHENTICATED] = info.authenticated ? 1 : 0;
}

SessionInfo decodeSessionInfo(const uint8_t* record) {
  // What applications read goes through the same readers as theirs.
  P2P_SessionInfo appView;
  std::memcpy(appView.bytes, record, P2P_SESSION_INFO_SIZE);
  SessionInfo info;
  info.remote = net::Address{P2P_Info_RemoteIp(&appView), P2P_Info_RemotePort(&appView)};
  // The IPv4 field cannot hold an IPv6 address, so the family decides whether the remote is
  // rebuilt from the 16 bytes, keeping the port already read.
  if (P2P_Info_Family(&appView) == P2P_FAMILY_IPV6) {
    std::array<uint8_t, 16> ip6{};
    P2P_Info_RemoteIp6(&appView, ip6.data());
    info.remote = net::Address::fromIp6(ip6, info.remote.port);
  }
  info.local = net::Address{getU32Be(record + kLocalIpOffset), getU16Be(record + kLocalPortOffset)};
  info.selfPublic = net::Address{getU32Be(record + kPublicIpOffset), getU16Be(record + kPublicPortOffset)};
  const auto* did = reinterpret_cast<const char*>(record + kDidOffset);
  // The bounded length stops at byte 23 when the field is full and holds no zero.
  info.did.assign(did, strnlen(did, kDidBytes));
  info.openMs = getU32Le(record + kOpenMsOffset);
  info.srttUs = getU32Le(record + kSrttOffset);
  info.role = getU32Le(record + kRoleOffset);
  info.rateBytesPerSecond = P2P_Info_Rate(&appView);
  info.minRttUs = P2P_Info_MinRtt(&appView);
  // A mode other than direct counts as relayed.
  info.relayed = P2P_Info_Mode(&appView) != P2P_MODE_DIRECT;
  info.authenticated = record[P2P_INFO_OFFSET_AUTHENTICATED] != 0;
  return info;
}

}  // namespace p2p::transport
