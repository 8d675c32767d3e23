// When a camera's source is tried again after it failed: 1 s after the first failure, doubling to
// 30 s; after a refused login 30 s doubling to 5 min, since the same credentials will not work
// sooner and a camera may lock an account that keeps trying. A source that delivered pictures for
// a while starts again from 1 s. Pure logic fed with time.
#pragma once

#include <cstdint>

namespace voxa::voxacam {

enum class SourceFailure {
  kOpenFailed,     // not reachable, not a stream, no video in it
  kUnauthorized,   // the source refused the credentials
  kEnded,          // the stream or file ended, or a read failed
  kStalled,        // no video packet for kStallMs
  kFormatChanged,  // the picture format changed: reopened at once
};

class ReconnectPolicy {
 public:
  static constexpr int64_t kFirstDelayMs = 1000;
  static constexpr int64_t kMaxDelayMs = 30000;
  static constexpr int64_t kFirstAuthDelayMs = 30000;
  static constexpr int64_t kMaxAuthDelayMs = 300000;
  // Pictures for this long mean the source works again: the next failure waits kFirstDelayMs.
  static constexpr int64_t kHealthyAfterMs = 10000;

  // Owner's thread. The source opened and delivered its first picture at `nowMs`.
  void delivered(int64_t nowMs);
  // Owner's thread. The source failed at `nowMs`; returns how long to wait before the next try.
  int64_t failed(SourceFailure failure, int64_t nowMs);

 private:
  int64_t nextDelayMs_ = kFirstDelayMs;
  int64_t nextAuthDelayMs_ = kFirstAuthDelayMs;
  int64_t deliveringSinceMs_ = -1;
};

}  // namespace voxa::voxacam
