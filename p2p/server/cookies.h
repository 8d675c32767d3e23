// Stateless proofs that a source address received something from this server lately: 16 random
// bytes and an HMAC over them, the address, a name (a DID, one look-up, one pairing) and a 10 s
// epoch. A cookie is good in its epoch and the next, so for 10-20 s; nothing is stored until it
// comes back.
#ifndef VOXA_P2P_SERVER_COOKIES_H
#define VOXA_P2P_SERVER_COOKIES_H

#include <array>
#include <cstdint>
#include <string>

#include "net/udp_socket.h"
#include "wire/messages.h"

namespace p2p::server {

inline constexpr int64_t kCookieEpochUs = 10'000'000;

// Fixed after construction: issue and isFresh may be called from any thread.
class AddressCookies {
 public:
  // A fresh random key: cookies of another instance (or of this one's predecessor) never verify.
  AddressCookies();
  ~AddressCookies();
  AddressCookies(const AddressCookies&) = delete;
  AddressCookies& operator=(const AddressCookies&) = delete;

  // A new cookie for `to` under `name`, valid from nowUs for 10-20 s.
  wire::Cookie issue(const net::Address& to, const std::string& name, int64_t nowUs) const;
  // Whether `cookie` was issued to `from` under `name` in this epoch or the one before.
  bool isFresh(const wire::Cookie& cookie, const net::Address& from, const std::string& name,
               int64_t nowUs) const;

 private:
  wire::Cookie make(const net::Address& to, const std::string& name, int64_t epoch,
                    const uint8_t* nonce) const;

  std::array<uint8_t, 32> key_{};
};

}  // namespace p2p::server

#endif  // VOXA_P2P_SERVER_COOKIES_H
