#include "wire/init_string.h"

#include <sodium.h>

#include <array>

namespace p2p::wire {
namespace {

constexpr size_t kPayloadBytes = 43;
constexpr size_t kLetters = kPayloadBytes * 2;
constexpr size_t kCheckChars = 5;
constexpr size_t kTotalLength = kLetters + 1 + kCheckChars;
constexpr uint8_t kFormat = 0x10;
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

using Payload = std::array<uint8_t, kPayloadBytes>;

std::string checkCharacters(const Payload& payload) {
  static constexpr char kDomain[] = "voxa-p2p-init-v1";
  std::array<uint8_t, 16> hash{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, hash.size());
  crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>(kDomain), sizeof kDomain - 1);
  crypto_generichash_update(&state, payload.data(), payload.size());
  crypto_generichash_final(&state, hash.data(), hash.size());
  const uint32_t bits =
      (uint32_t{hash[0]} << 24) | (uint32_t{hash[1]} << 16) | (uint32_t{hash[2]} << 8) | hash[3];
  std::string check;
  for (size_t i = 0; i < kCheckChars; ++i) check += kBase32[(bits >> (27 - 5 * i)) & 31];
  return check;
}

}  // namespace

std::optional<std::string> encodeInitString(const std::vector<net::Address>& servers) {
  if (servers.empty() || servers.size() > kMaxInitServers) return std::nullopt;
  Payload payload{};
  payload[0] = static_cast<uint8_t>(kFormat | servers.size());
  for (size_t i = 0; i < servers.size(); ++i) {
    const net::Address& s = servers[i];
    if (s.ip == 0 || s.port == 0) return std::nullopt;
    uint8_t* slot = &payload[1 + 6 * i];
    slot[0] = static_cast<uint8_t>(s.ip >> 24);
    slot[1] = static_cast<uint8_t>(s.ip >> 16);
    slot[2] = static_cast<uint8_t>(s.ip >> 8);
    slot[3] = static_cast<uint8_t>(s.ip);
    slot[4] = static_cast<uint8_t>(s.port >> 8);
    slot[5] = static_cast<uint8_t>(s.port);
  }
  std::string text;
  for (uint8_t byte : payload) {
    text += static_cast<char>('A' + (byte >> 4));
    text += static_cast<char>('A' + (byte & 15));
  }
  return text + ':' + checkCharacters(payload);
}

std::optional<std::vector<net::Address>> decodeInitString(std::string_view text) {
  if (text.size() != kTotalLength || text[kLetters] != ':') return std::nullopt;
  Payload payload{};
  for (size_t i = 0; i < kLetters; ++i) {
    const char c = text[i];
    if (c < 'A' || c > 'P') return std::nullopt;
    payload[i / 2] = static_cast<uint8_t>((payload[i / 2] << 4) | (c - 'A'));
  }
  if (text.substr(kLetters + 1) != checkCharacters(payload)) return std::nullopt;
  const size_t count = payload[0] & 15;
  if ((payload[0] & 0xf0) != kFormat || count == 0 || count > kMaxInitServers) return std::nullopt;
  std::vector<net::Address> servers;
  for (size_t i = 0; i < kMaxInitServers; ++i) {
    const uint8_t* slot = &payload[1 + 6 * i];
    net::Address a;
    a.ip = (uint32_t{slot[0]} << 24) | (uint32_t{slot[1]} << 16) | (uint32_t{slot[2]} << 8) | slot[3];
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
