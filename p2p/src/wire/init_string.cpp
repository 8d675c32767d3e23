/*
 * Packs a list of server addresses into a fixed-length text of letters and reads it back. Both
 * directions go through a 43-byte payload: a header byte with format and count, then the
 * addresses, then zeros. A list of IPv4 addresses uses six-byte slots; one IPv6 address switches
 * the whole list to entries that start with a family byte. The decoder verifies the check
 * characters before it interprets the payload, and refuses values the encoder would not write,
 * such as port 0.
 */
#include "wire/init_string.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>

namespace p2p::wire {
namespace {

// One header byte and 42 bytes of addresses: room for seven IPv4 slots of 6 bytes. In the mixed
// form an IPv4 entry takes 7 bytes and an IPv6 entry 19, so two IPv6 servers use 38 and leave no
// room for a third entry.
constexpr size_t kPayloadBytes = 43;
constexpr size_t kLetters = kPayloadBytes * 2;
constexpr size_t kCheckChars = 5;
// 86 letters, the colon and 5 check characters make 92.
constexpr size_t kTotalLength = kLetters + 1 + kCheckChars;
constexpr uint8_t kFormat = 0x10;       // IPv4 slots
constexpr uint8_t kFormatMixed = 0x20;  // entries with a family byte
constexpr uint8_t kEntryIpv4 = 4;
constexpr uint8_t kEntryIpv6 = 6;
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

using Payload = std::array<uint8_t, kPayloadBytes>;

std::string checkCharacters(const Payload& payload) {
  static constexpr char kDomain[] = "voxa-p2p-init-v1";
  // The length is a parameter of BLAKE2b, so another size here would change the leading bytes too,
  // and with them the check characters of existing strings.
  std::array<uint8_t, 16> hash{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, hash.size());
  // The - 1 leaves out the terminating NUL. No key is used, so encoder and decoder share nothing
  // but this prefix.
  crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>(kDomain), sizeof kDomain - 1);
  crypto_generichash_update(&state, payload.data(), payload.size());
  crypto_generichash_final(&state, hash.data(), hash.size());
  const uint32_t bits =
      (uint32_t{hash[0]} << 24) | (uint32_t{hash[1]} << 16) | (uint32_t{hash[2]} << 8) | hash[3];
  std::string check;
  // The shifts are 27, 22, 17, 12 and 7: the top 25 of the 32 bits are used, five per character,
  // and the lowest seven are dropped.
  for (size_t i = 0; i < kCheckChars; ++i) check += kBase32[(bits >> (27 - 5 * i)) & 31];
  return check;
}

void putIpv4(uint8_t* p, uint32_t ip) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(ip >> (24 - 8 * i));
}
uint32_t getIpv4(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The mixed form's entries; false when they do not fit.
bool encodeEntries(const std::vector<net::Address>& servers, Payload* payload) {
  size_t at = 1;
  for (const net::Address& s : servers) {
    const size_t size = 1 + (s.isV6() ? 16 : 4) + 2;
    // Here the byte size is the limit, not the count: a list within kMaxInitServers can still be
    // too long once it holds IPv6 addresses.
    if (at + size > payload->size()) return false;
    uint8_t* entry = payload->data() + at;
    entry[0] = s.isV6() ? kEntryIpv6 : kEntryIpv4;
    if (s.isV6()) {
      std::copy(s.ip6.begin(), s.ip6.end(), entry + 1);
    } else {
      putIpv4(entry + 1, s.ip);
    }
    entry[size - 2] = static_cast<uint8_t>(s.port >> 8);
    entry[size - 1] = static_cast<uint8_t>(s.port);
    at += size;
  }
  return true;
}

std::optional<std::vector<net::Address>> decodeEntries(const Payload& payload, size_t count) {
  std::vector<net::Address> servers;
  size_t at = 1;
  for (size_t i = 0; i < count; ++i) {
    if (at >= payload.size()) return std::nullopt;
    const uint8_t family = payload[at];
    // Size 0 stands for an unknown family, which the next line refuses together with an entry that
    // would run past the payload.
    const size_t ipSize = family == kEntryIpv6 ? 16 : family == kEntryIpv4 ? 4 : 0;
    if (ipSize == 0 || at + 1 + ipSize + 2 > payload.size()) return std::nullopt;
    const uint8_t* ip = &payload[at + 1];
    const uint16_t port = static_cast<uint16_t>((ip[ipSize] << 8) | ip[ipSize + 1]);
    net::Address a{0, port};
    if (ipSize == 16) {
      std::array<uint8_t, 16> bytes{};
      std::copy_n(ip, 16, bytes.begin());
      a = net::Address::fromIp6(bytes, port);
      if (!a.isV6()) return std::nullopt;  // a mapped IPv4 address belongs in an IPv4 entry
    } else {
      a.ip = getIpv4(ip);
    }
    if (a.isAnyHost() || a.port == 0) return std::nullopt;
    servers.push_back(a);
    at += 1 + ipSize + 2;
  }
  // Whatever follows the last entry must be zero, as the encoder leaves it, so a count that is too
  // low for the data is refused.
  if (std::any_of(payload.begin() + static_cast<std::ptrdiff_t>(at), payload.end(),
                  [](uint8_t b) { return b != 0; }))
    return std::nullopt;
  return servers;
}

}  // namespace

std::optional<std::string> encodeInitString(const std::vector<net::Address>& servers) {
  if (servers.empty() || servers.size() > kMaxInitServers) return std::nullopt;
  Payload payload{};
  const bool mixed =
      std::any_of(servers.begin(), servers.end(), [](const net::Address& s) { return s.isV6(); });
  if (std::any_of(servers.begin(), servers.end(),
                  [](const net::Address& s) { return s.isAnyHost() || s.port == 0; }))
    return std::nullopt;
  // Format in the high four bits, count in the low four: three IPv4 servers give 0x13, two servers
  // in the mixed form 0x22. The count therefore has to stay below 16.
  payload[0] = static_cast<uint8_t>((mixed ? kFormatMixed : kFormat) | servers.size());
  if (mixed) {
    if (!encodeEntries(servers, &payload)) return std::nullopt;
  } else {
    for (size_t i = 0; i < servers.size(); ++i) {
      uint8_t* slot = &payload[1 + 6 * i];
      putIpv4(slot, servers[i].ip);
      slot[4] = static_cast<uint8_t>(servers[i].port >> 8);
      slot[5] = static_cast<uint8_t>(servers[i].port);
    }
  }
  std::string text;
  for (uint8_t byte : payload) {
    // One letter from A to P per four bits, high half first: 0x13 becomes "BD".
    text += static_cast<char>('A' + (byte >> 4));
    text += static_cast<char>('A' + (byte & 15));
  }
  return text + ':' + checkCharacters(payload);
}

std::optional<std::vector<net::Address>> decodeInitString(std::string_view text) {
  // The exact length is checked first, which keeps the indexing below within the text.
  if (text.size() != kTotalLength || text[kLetters] != ':') return std::nullopt;
  Payload payload{};
  for (size_t i = 0; i < kLetters; ++i) {
    const char c = text[i];
    if (c < 'A' || c > 'P') return std::nullopt;
    // The first letter of a pair is shifted up when the second arrives: "BD" gives 1, then 0x13.
    // This relies on the payload starting as zeros.
    payload[i / 2] = static_cast<uint8_t>((payload[i / 2] << 4) | (c - 'A'));
  }
  if (text.substr(kLetters + 1) != checkCharacters(payload)) return std::nullopt;
  const size_t count = payload[0] & 15;
  const uint8_t format = payload[0] & 0xf0;
  if ((format != kFormat && format != kFormatMixed) || count == 0 || count > kMaxInitServers)
    return std::nullopt;
  if (format == kFormatMixed) return decodeEntries(payload, count);
  std::vector<net::Address> servers;
  // Runs over the unused slots as well: those past the count must be all zero, or the text is
  // refused.
  for (size_t i = 0; i < kMaxInitServers; ++i) {
    const uint8_t* slot = &payload[1 + 6 * i];
    net::Address a;
    a.ip = getIpv4(slot);
    a.port = static_cast<uint16_t>((slot[4] << 8) | slot[5]);
    if (i < count) {
      if (a.ip == 0 || a.port == 0) return std::nullopt;
      servers.push_back(a);
    } else if (a.ip != 0 || a.port != 0) {
      return std::nullopt;
    }
  }
  return servers;
}

}  // namespace p2p::wire
