// Path migration of a direct session. Pure logic: the owner feeds it the authentic datagrams that
// come from an address other than the session's path and the path responses, and sends the
// challenges it returns. An address becomes the path only once it proved itself: an authentic
// datagram with the highest counter seen so far draws a sealed challenge with a fresh random token
// toward it, and the path moves when that token comes back, authentic, from the same address.
// Until then the old path stays, and what goes to the unproven address is kept within three times
// what came from it, so a forwarded copy of the peer's datagram cannot aim us at a third party.
#ifndef VOXA_P2P_TRANSPORT_PATH_VALIDATOR_H
#define VOXA_P2P_TRANSPORT_PATH_VALIDATOR_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "net/udp_socket.h"

namespace p2p::transport {

// A challenge or response on the wire: session header, counter, the token and the tag.
constexpr size_t kPathProbeBytes = 12 + 8 + 8 + 16;
constexpr int64_t kPathChallengeRetryUs = 50'000;
constexpr size_t kPathAmplification = 3;

// Not thread-safe: the owner's lock guards it.
class PathValidator {
 public:
  using Token = std::array<uint8_t, 8>;
  struct Challenge {
    net::Address to;
    Token token{};
  };

  // An authentic datagram of `bytes` from `from`, which is not the current path; `newest`: it
  // carried the highest counter seen so far; `answerBytes`: what the owner sends back to it besides
  // a challenge (counted against the same allowance). Returns the challenge to send now, if any.
  std::optional<Challenge> onAuthentic(const net::Address& from, size_t bytes, bool newest, int64_t nowUs,
                                       size_t answerBytes = 0);
  // An authentic path response from `from`: true when it proves the address being validated (the
  // caller then moves the path there).
  bool onResponse(const net::Address& from, const Token& token);
  // Repeats the challenge when its answer is overdue (the challenge or the response was lost, and
  // the peer may stay silent for a while), within the same byte allowance; nullopt otherwise.
  std::optional<Challenge> onTimer(int64_t nowUs);
  // When onTimer may next send a challenge; INT64_MAX when it cannot (none pending, or the
  // allowance is used up until more comes from the candidate).
  int64_t nextTimerUs() const;
  // Forgets the address being validated (the path was set another way).
  void clear() { *this = PathValidator(); }
  // The address being validated; unset when none.
  const net::Address& candidate() const { return candidate_; }

 private:
  bool allowanceLeft() const { return sent_ + kPathProbeBytes <= kPathAmplification * received_; }
  Challenge send(int64_t nowUs);

  net::Address candidate_;
  Token token_{};
  size_t received_ = 0;  // bytes from the candidate
  size_t sent_ = 0;      // bytes of challenges and answers toward it
  int64_t lastChallengeUs_ = 0;
  bool challenged_ = false;
};

}  // namespace p2p::transport

#endif  // VOXA_P2P_TRANSPORT_PATH_VALIDATOR_H
