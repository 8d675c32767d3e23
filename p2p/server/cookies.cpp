/*
 * Issues and checks address cookies without storing them: the nonce travels in the cookie, so a
 * check recomputes the whole cookie with the same key and compares.
 */
#include "server/cookies.h"

#include <sodium.h>

#include <algorithm>

namespace p2p::server {
namespace {

constexpr size_t kCookieNonceSize = 16;

}  // namespace

AddressCookies::AddressCookies() { randombytes_buf(key_.data(), key_.size()); }

AddressCookies::~AddressCookies() { sodium_memzero(key_.data(), key_.size()); }

wire::Cookie AddressCookies::issue(const net::Address& to, const std::string& name, int64_t nowUs) const {
  uint8_t nonce[kCookieNonceSize];
  randombytes_buf(nonce, sizeof nonce);
  return make(to, name, nowUs / kCookieEpochUs, nonce);
}

bool AddressCookies::isFresh(const wire::Cookie& cookie, const net::Address& from, const std::string& name,
                             int64_t nowUs) const {
  const int64_t epoch = nowUs / kCookieEpochUs;
  // Epochs are whole 10 s steps of nowUs: a cookie issued at 9 s (epoch 0) still passes at 19 s
  // (epoch 1) but fails at 20 s.
  for (int64_t e : {epoch, epoch - 1}) {
    const wire::Cookie expected = make(from, name, e, cookie.data());
    // Constant-time comparison, so timing does not tell how many bytes matched.
    if (sodium_memcmp(expected.data(), cookie.data(), cookie.size()) == 0) return true;
  }
  return false;
}

wire::Cookie AddressCookies::make(const net::Address& to, const std::string& name, int64_t epoch,
                                  const uint8_t* nonce) const {
  wire::Bytes input;
  wire::ByteWriter w(input);
  w.u64(static_cast<uint64_t>(epoch));
  w.u32(to.ip);
  if (to.isV6()) w.raw(to.ip6);
  w.u16(to.port);
  w.raw(nonce, kCookieNonceSize);
  w.raw(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  std::array<uint8_t, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256(mac.data(), input.data(), input.size(), key_.data());
  wire::Cookie cookie{};
  std::copy_n(nonce, kCookieNonceSize, cookie.begin());
  // The MAC is cut to the space left after the nonce, so a cookie must hold 16 to 48 bytes.
  std::copy_n(mac.begin(), cookie.size() - kCookieNonceSize, cookie.begin() + kCookieNonceSize);
  return cookie;
}

}  // namespace p2p::server
