#include "transport/path_validator.h"

#include <sodium.h>

namespace p2p::transport {

std::optional<PathValidator::Challenge> PathValidator::onAuthentic(const net::Address& from, size_t bytes,
                                                                   bool newest, int64_t nowUs) {
  if (!(from == candidate_)) {
    // A late or reordered datagram from elsewhere never starts a validation.
    if (!newest) return std::nullopt;
    *this = PathValidator();
    candidate_ = from;
    randombytes_buf(token_.data(), token_.size());
  }
  received_ += bytes;
  if (challenged_ && nowUs - lastChallengeUs_ < kPathChallengeRetryUs) return std::nullopt;
  if (sent_ + kPathProbeBytes > kPathAmplification * received_) return std::nullopt;
  sent_ += kPathProbeBytes;
  lastChallengeUs_ = nowUs;
  challenged_ = true;
  return Challenge{candidate_, token_};
}

bool PathValidator::onResponse(const net::Address& from, const Token& token) {
  if (!challenged_ || !(from == candidate_) || sodium_memcmp(token.data(), token_.data(), token.size()) != 0)
    return false;
  clear();
  return true;
}

}  // namespace p2p::transport
