/*
 * Derives TURN passwords and signing keys with OpenSSL. The username made from expiry and tag is
 * the HMAC input for the password, and both then go with the server's realm into longTermKey().
 */
#include "turn/turn_credentials.h"

#include <openssl/evp.h>

#include <vector>

#include "turn/stun_message.h"

namespace p2p::turn {
namespace {
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
}  // namespace

TurnCredentials sharedSecretCredentials(std::string_view secret, int64_t expiryUnix, std::string_view tag) {
  TurnCredentials c;
  c.username = std::to_string(expiryUnix) + ":" + std::string(tag);
  c.password = base64(hmacSha1(bytesOf(secret), bytesOf(c.username)));
  return c;
}

LongTermKey longTermKey(std::string_view username, std::string_view realm, std::string_view password) {
  const std::string input = std::string(username) + ":" + std::string(realm) + ":" + std::string(password);
  LongTermKey key{};
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), key.data(), &size, EVP_md5(), nullptr);
  return key;
}

std::string base64(std::span<const uint8_t> data) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. A 20-byte HMAC-SHA1 needs
  // 4 * 7 + 1 = 29 bytes and yields 28 characters.
  std::vector<unsigned char> out(4 * ((data.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), data.data(), static_cast<int>(data.size()));
  return std::string(out.begin(), out.begin() + n);
}

}  // namespace p2p::turn
