/*
 * Validates one candidate address at a time: token, byte counts and retry clock belong to it and
 * are reset together when another replaces it. Both onAuthentic and onTimer check the allowance
 * before send charges a probe to it.
 */
#include "transport/path_validator.h"

#include <sodium.h>

namespace p2p::transport {

std::optional<PathValidator::Challenge> PathValidator::onAuthentic(const net::Address& from, size_t bytes,
                                                                   bool newest, int64_t nowUs,
                                                                   size_t answerBytes) {
  if (!(from == candidate_)) {
    // A late or reordered datagram from elsewhere never starts a validation.
    if (!newest) return std::nullopt;
    *this = PathValidator();
    candidate_ = from;
    randombytes_buf(token_.data(), token_.size());
  }
  // Counted before the allowance check, so this datagram helps pay for its own challenge: 15 bytes
  // allow 45, enough for one 44-byte probe.
  received_ += bytes;
  sent_ += answerBytes;
  if (challenged_ && nowUs - lastChallengeUs_ < kPathChallengeRetryUs) return std::nullopt;
  if (!allowanceLeft()) return std::nullopt;
  return send(nowUs);
}

std::optional<PathValidator::Challenge> PathValidator::onTimer(int64_t nowUs) {
  if (nowUs < nextTimerUs()) return std::nullopt;
  return send(nowUs);
}

int64_t PathValidator::nextTimerUs() const {
  if (!challenged_ || !allowanceLeft()) return INT64_MAX;
  return lastChallengeUs_ + kPathChallengeRetryUs;
}

PathValidator::Challenge PathValidator::send(int64_t nowUs) {
  sent_ += kPathProbeBytes;
  lastChallengeUs_ = nowUs;
  challenged_ = true;
  // Repeats carry the same token, so a late answer to an earlier challenge still matches.
  return Challenge{candidate_, token_};
}

bool PathValidator::onResponse(const net::Address& from, const Token& token) {
  if (!challenged_ || !(from == candidate_) || sodium_memcmp(token.data(), token_.data(), token.size()) != 0)
    return false;
  clear();
  return true;
}

}  // namespace p2p::transport
