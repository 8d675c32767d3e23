/*
 * Refills buckets by elapsed time when a token is asked for, so no timer runs; recency order puts
 * eviction and expiry at the list's back.
 */
#include "server/rate_limiter.h"

#include <algorithm>

namespace p2p::server {

bool TokenBucket::take(double perSecond, double burst, int64_t nowUs) {
  // At 5 per second and burst 20, an empty bucket asked 0.5 s later holds 2.5 tokens: two takes
  // pass, the third fails.
  tokens_ = std::min(burst, tokens_ + perSecond * static_cast<double>(nowUs - lastUs_) / 1e6);
  lastUs_ = nowUs;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

bool RateLimiter::take(uint64_t source, double perSecond, double burst, int64_t nowUs) {
  auto it = entries_.find(source);
  if (it == entries_.end()) {
    if (entries_.size() >= capacity_ && !lru_.empty()) {
      entries_.erase(lru_.back());
      lru_.pop_back();
    }
    lru_.push_front(source);
    it = entries_.emplace(source, Entry{TokenBucket(burst, nowUs), lru_.begin()}).first;
  } else {
    // splice relinks the node, so the stored iterator stays valid.
    lru_.splice(lru_.begin(), lru_, it->second.position);
  }
  return it->second.bucket.take(perSecond, burst, nowUs);
}

void RateLimiter::expire(int64_t nowUs, int64_t idleUs) {
  while (!lru_.empty() && nowUs - entries_.at(lru_.back()).bucket.lastUs() > idleUs) {
    entries_.erase(lru_.back());
    lru_.pop_back();
  }
}

}  // namespace p2p::server
