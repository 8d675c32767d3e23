// TURN credentials: the short-lived shared-secret form a TURN server checks without per-user
// state (coturn's use-auth-secret), and the long-term key every authenticated message is signed
// with. Pure functions.
#ifndef VOXA_P2P_TURN_TURN_CREDENTIALS_H
#define VOXA_P2P_TURN_TURN_CREDENTIALS_H

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace p2p::turn {

struct TurnCredentials {
  std::string username;
  std::string password;
};

// username = "<expiry as Unix seconds>:<tag>", password = base64(HMAC-SHA1(secret, username)).
// The server accepts them until `expiryUnix` and needs only the secret to check them.
TurnCredentials sharedSecretCredentials(std::string_view secret, int64_t expiryUnix, std::string_view tag);

using LongTermKey = std::array<uint8_t, 16>;
// MD5(username ":" realm ":" password): the MESSAGE-INTEGRITY key of the long-term mechanism.
// The password is taken as given (no SASLprep: ours are base64 and ASCII).
LongTermKey longTermKey(std::string_view username, std::string_view realm, std::string_view password);

// Standard base64 with padding.
std::string base64(std::span<const uint8_t> data);

}  // namespace p2p::turn

#endif  // VOXA_P2P_TURN_TURN_CREDENTIALS_H
