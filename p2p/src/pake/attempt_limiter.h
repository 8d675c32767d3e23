// The device's limit on key-exchange attempts for one DID. Each attempt lets whoever runs it test
// one guess of the security code, so the device counts an attempt as failed from the moment it is
// let through (before the peer's confirmation could arrive) until the exchange succeeds. Five
// attempts are free; the fifth locks further attempts for a minute, and from then on each attempt
// locks for twice as long as the last lock, up to 15 minutes. A success, or a day without any
// attempt, forgets everything. The free attempts do not come back each minute: a sliding minute
// would let anyone who paces itself test 7200 codes a day; this way it is about 5 + 4 an hour,
// and a user who mistyped waits at most 15 minutes once the right code is entered.
//
// Pure logic fed with time. Memory is fixed: the state belongs to the DID (a device keeps one
// limiter for its one DID), never to the sources that try, so a flood from many addresses cannot
// grow it and shares the one budget.
#ifndef VOXA_P2P_PAKE_ATTEMPT_LIMITER_H
#define VOXA_P2P_PAKE_ATTEMPT_LIMITER_H

#include <cstdint>
#include <limits>

namespace p2p::pake {

// Not thread-safe: the owner's lock (or thread) guards it.
class AttemptLimiter {
 public:
  static constexpr int kFreeAttempts = 5;
  static constexpr int64_t kFirstLockUs = 60'000'000;
  static constexpr int64_t kMaxLockUs = 15 * 60'000'000LL;
  static constexpr int64_t kForgetUs = 24 * 3600'000'000LL;

  struct Decision {
    bool allowed = false;
    int64_t nextAllowedUs = 0;  // the earliest time another attempt will be let through
  };

  // An attempt wants to start at `nowUs`. Allowed: it is counted as failed until succeeded().
  // Denied: nothing changes; the caller refuses the attempt without computing anything.
  Decision admit(int64_t nowUs);
  // The last admitted attempt proved the code: everything is forgotten.
  void succeeded() { *this = AttemptLimiter(); }
  // When the next attempt would be allowed, without starting one.
  int64_t nextAllowedUs(int64_t nowUs) const;

 private:
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
  int failures_ = 0;  // attempts let through since the last success
  int64_t lastAttemptUs_ = 0;
  int64_t lockedUntilUs_ = kNever;
  int64_t lastLockUs_ = 0;  // length of the last lock; 0: none yet
};

}  // namespace p2p::pake

#endif  // VOXA_P2P_PAKE_ATTEMPT_LIMITER_H
