/*
 * Turns the result of a CPace run into a session key and two confirmation tags, and builds the
 * byte strings that feed the run. deriveKeys extracts a pseudorandom key from the ISK, the
 * server's key and the session id, then expands it under separate labels. Both ends compute both
 * tags, so each can send its own and check the other's. Nothing here keeps state between calls.
 */
#include "pake/key_schedule.h"

#include <sodium.h>

#include <algorithm>
#include <string>

namespace p2p::pake {
namespace {

using Mac = std::array<uint8_t, crypto_auth_hmacsha512_BYTES>;

ByteView view(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

// The counter, when given, is hashed as one byte straight after the message; deriveKeys uses it
// for the block number that ends an HKDF expand step.
Mac hmac(ByteView key, ByteView message, std::optional<uint8_t> counter = std::nullopt) {
  crypto_auth_hmacsha512_state state;
  crypto_auth_hmacsha512_init(&state, key.data(), key.size());
  crypto_auth_hmacsha512_update(&state, message.data(), message.size());
  if (counter) crypto_auth_hmacsha512_update(&state, &*counter, 1);
  Mac out{};
  crypto_auth_hmacsha512_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

template <size_t N>
std::array<uint8_t, N> prefix(const Mac& mac) {
  std::array<uint8_t, N> out{};
  std::copy_n(mac.begin(), N, out.begin());
  return out;
}

Tag confirmationTag(const Mac& prk, Role role, const Point& share) {
  const std::string_view label = role == Role::Viewer ? "VX confirm viewer" : "VX confirm device";
  // The share and associated data belong to the role being confirmed, so one side's tag cannot
  // pass as the other's.
  return prefix<kTagBytes>(hmac(prk, lvCat({view(label), share, associatedData(role)})));
}

}  // namespace

Bytes sessionIdBytes(uint64_t sessionId) {
  Bytes out(8);
  // Low byte first on any host: 0x0102 becomes 02 01 followed by six zero bytes.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(sessionId >> (8 * i));
  return out;
}

Bytes channelIdentifier(std::string_view did) {
  const std::string responder = "responder=device:" + std::string(did);
  return lvCat({view("VX-CPace-1"), view("initiator=viewer"), view(responder)});
}

ByteView associatedData(Role role) { return view(role == Role::Viewer ? kViewerAd : kDeviceAd); }

Keys deriveKeys(const Isk& isk, const SessionKey& serverKey, uint64_t sessionId, const Point& ya,
                const Point& yb) {
  Bytes salted = lvCat({view("VX-rekey-1"), serverKey, sessionIdBytes(sessionId)});
  Mac prk = hmac(isk, salted);
  Keys keys;
  Mac expanded = hmac(prk, view("VX session key"), uint8_t{1});
  keys.sessionKey = prefix<kSessionKeyBytes>(expanded);
  keys.viewerTag = confirmationTag(prk, Role::Viewer, ya);
  keys.deviceTag = confirmationTag(prk, Role::Device, yb);
  sodium_memzero(salted.data(), salted.size());
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(expanded.data(), expanded.size());
  return keys;
}

bool tagsEqual(const Tag& expected, ByteView received) {
  // The length check must come first, because sodium_memcmp reads expected.size() bytes from both
  // buffers.
  return received.size() == expected.size() &&
         sodium_memcmp(expected.data(), received.data(), expected.size()) == 0;
}

}  // namespace p2p::pake
