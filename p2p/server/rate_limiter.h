// Token buckets: one for a budget of its own (the log's), and one per source address (an IPv6 /64 counts as
// one).
#ifndef VOXA_P2P_SERVER_RATE_LIMITER_H
#define VOXA_P2P_SERVER_RATE_LIMITER_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

namespace p2p::server {

// Not thread-safe.
class TokenBucket {
 public:
  // Starts full, as last refilled at startUs.
  explicit TokenBucket(double burst, int64_t startUs = 0) : tokens_(burst), lastUs_(startUs) {}
  // Refills at perSecond up to burst, then takes one token; false when none is left.
  bool take(double perSecond, double burst, int64_t nowUs);
  int64_t lastUs() const { return lastUs_; }

 private:
  double tokens_;
  int64_t lastUs_;
};

// A token bucket per source address (net::Address::sourceKey), at most `capacity` of them: when full, the
// least recently used address is forgotten (a flood of new sources cannot lock out the next one). Not
// thread-safe.
class RateLimiter {
 public:
  explicit RateLimiter(size_t capacity) : capacity_(capacity) {}
  // Takes one token for `source` (net::Address::sourceKey); false when its bucket is empty.
  bool take(uint64_t source, double perSecond, double burst, int64_t nowUs);
  // Forgets addresses idle for idleUs (oldest first, so the work is what is removed).
  void expire(int64_t nowUs, int64_t idleUs);
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    TokenBucket bucket;
    std::list<uint64_t>::iterator position;
  };
  const size_t capacity_;
  std::list<uint64_t> lru_;  // most recently used first
  std::unordered_map<uint64_t, Entry> entries_;
};

}  // namespace p2p::server

#endif  // VOXA_P2P_SERVER_RATE_LIMITER_H
