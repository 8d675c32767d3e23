// Timing and names shared by the server's files (datagram loop, registry, pairings, relay).
// Internal to the server.
#ifndef VOXA_P2P_SERVER_SERVER_LIMITS_H
#define VOXA_P2P_SERVER_SERVER_LIMITS_H

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/udp_socket.h"
#include "server/cookies.h"
#include "wire/messages.h"

namespace p2p::server::server_limits {

inline constexpr int64_t kMs = 1000;
inline constexpr int64_t kUsedCookieMemoryUs = 3 * kCookieEpochUs;
inline constexpr int64_t kBucketIdleUs = 60'000 * kMs;
inline constexpr int64_t kExpiryPeriodUs = 100 * kMs;
inline constexpr int64_t kRepeatAnswerUs = 100 * kMs;  // a repeated look-up is answered at most this often
inline constexpr size_t kSpentRebindMemory = 8;

// Address proofs for look-ups are cookies of a name no DID can have, bound to the look-up's nonce,
// DID and viewer key: a proof serves that one look-up only.
inline std::string lookupCookieName(const wire::Lookup& lookup) {
  std::string name = "#lookup/" + lookup.did + "/";
  name.append(reinterpret_cast<const char*>(&lookup.nonce), sizeof lookup.nonce);
  name.append(reinterpret_cast<const char*>(lookup.viewerKey.data()), lookup.viewerKey.size());
  return name;
}

// Re-bind cookies name the pairing, so one cannot serve another session.
inline std::string rebindCookieName(uint64_t id) { return "#rebind" + std::to_string(id); }

// A map key for an address and port. IPv4 fits as it is; an IPv6 one is hashed under a key of
// this process (so no sender can aim for a collision), with the top bit set to keep it apart.
inline uint64_t key(const net::Address& a) {
  if (!a.isV6()) return (uint64_t{a.ip} << 16) | a.port;
  static const auto hashKey = [] {
    std::array<uint8_t, crypto_shorthash_KEYBYTES> k{};
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  std::array<uint8_t, 18> input{};
  std::copy(a.ip6.begin(), a.ip6.end(), input.begin());
  input[16] = static_cast<uint8_t>(a.port >> 8);
  input[17] = static_cast<uint8_t>(a.port);
  std::array<uint8_t, crypto_shorthash_BYTES> hash{};
  crypto_shorthash(hash.data(), input.data(), input.size(), hashKey.data());
  uint64_t v = 0;
  for (uint8_t b : hash) v = (v << 8) | b;
  return v | (uint64_t{1} << 63);
}

}  // namespace p2p::server::server_limits

#endif  // VOXA_P2P_SERVER_SERVER_LIMITS_H
