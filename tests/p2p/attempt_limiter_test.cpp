// The device's attempt limit on a virtual clock: a history of attempts and successes, each
// attempt with the decision expected at its time.
#include "pake/attempt_limiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace p2ptest {
namespace {

using p2p::pake::AttemptLimiter;

// Times are in microseconds. A day is 86,400,000,000 of them, beyond 32 bits, hence int64_t.
constexpr int64_t kS = 1'000'000;
constexpr int64_t kMin = 60 * kS;

// One event in a history. For a success only the flag is acted on; `allowed` and `nextUs` keep
// their defaults and are not checked.
struct Step {
  int64_t atUs;
  bool success = false;  // true: the last admitted attempt succeeded at `atUs`
  bool allowed = false;  // expected, for an attempt
  // Without a lock this equals the attempt's own time, meaning another may follow at once; under a
  // lock it is the moment the lock ends.
  int64_t nextUs = 0;    // expected earliest next attempt
};

Step attempt(int64_t atUs, bool allowed, int64_t nextUs) { return {atUs, false, allowed, nextUs}; }
Step success(int64_t atUs) { return {atUs, true}; }

// The name becomes the gtest case name, so it must be unique and hold only letters, digits and
// underscores.
struct LimiterCase {
  const char* name;
  std::vector<Step> steps;
};

class AttemptLimiterTest : public ::testing::TestWithParam<LimiterCase> {};

TEST_P(AttemptLimiterTest, DecidesEachAttempt) {
  // One limiter lives through all steps of a case, because each decision depends on the ones
  // before; each case starts with a fresh one.
  AttemptLimiter limiter;
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& s = GetParam().steps[i];
    if (s.success) {
      // succeeded() takes no time, so `atUs` of a success step only documents the history.
      limiter.succeeded();
      continue;
    }
    // admit() both decides and records, so it must run exactly once per attempt step.
    const auto d = limiter.admit(s.atUs);
    EXPECT_EQ(d.allowed, s.allowed) << "step " << i << " at " << s.atUs / kS << " s";
    EXPECT_EQ(d.nextAllowedUs, s.nextUs) << "step " << i << " at " << s.atUs / kS << " s";
    // Asking afterwards must agree with the decision and must not count as an attempt; otherwise
    // the four free ones would run out early.
    EXPECT_EQ(limiter.nextAllowedUs(s.atUs), s.nextUs) << "step " << i;
  }
}

// The attempt that starts a lock is itself admitted: the fifth, at 4 s, is allowed and the next is
// due at 64 s. Refused attempts change nothing: after the one at 2 min, the attempt at 3 min locks
// for 4 min, not 8. A lock runs from its attempt, so 45 min plus 1 us gives 60 min plus 1 us.
// Spacing does not help: five attempts 20 min apart still lock. With the last attempt at 1 min and
// its lock ending at 3 min, failures still count 1 us short of 24 h after the attempt and are
// forgotten 24 h after the lock.
INSTANTIATE_TEST_SUITE_P(
    Table, AttemptLimiterTest,
    ::testing::Values(
        LimiterCase{"fourAreFree",
                    {attempt(0, true, 0), attempt(1 * kS, true, 1 * kS), attempt(2 * kS, true, 2 * kS),
                     attempt(3 * kS, true, 3 * kS)}},
        LimiterCase{
            "theFifthInAMinuteLocksForAMinute",
            {attempt(0, true, 0), attempt(1 * kS, true, 1 * kS), attempt(2 * kS, true, 2 * kS),
             attempt(3 * kS, true, 3 * kS), attempt(4 * kS, true, 4 * kS + kMin),
             attempt(5 * kS, false, 4 * kS + kMin), attempt(4 * kS + kMin - 1, false, 4 * kS + kMin)}},
        LimiterCase{"thenEachAttemptDoublesTheLockUpToFifteenMinutes",
                    {attempt(0, true, 0), attempt(0, true, 0), attempt(0, true, 0), attempt(0, true, 0),
                     attempt(0, true, kMin),               // 1 min
                     attempt(kMin, true, 3 * kMin),        // 2 min
                     attempt(2 * kMin, false, 3 * kMin),   //
                     attempt(3 * kMin, true, 7 * kMin),    // 4 min
                     attempt(7 * kMin, true, 15 * kMin),   // 8 min
                     attempt(15 * kMin, true, 30 * kMin),  // 15 min, not 16
                     attempt(30 * kMin, true, 45 * kMin),  // stays at 15
                     attempt(45 * kMin + 1, true, 60 * kMin + 1)}},
        LimiterCase{"pacingDoesNotRefillTheFreeAttempts",
                    {attempt(0, true, 0), attempt(20 * kMin, true, 20 * kMin),
                     attempt(40 * kMin, true, 40 * kMin), attempt(60 * kMin, true, 60 * kMin),
                     attempt(80 * kMin, true, 81 * kMin), attempt(80 * kMin + 30 * kS, false, 81 * kMin)}},
        LimiterCase{"aSuccessForgetsTheFailures",
                    {attempt(0, true, 0), attempt(0, true, 0), attempt(0, true, 0), attempt(0, true, 0),
                     success(0), attempt(kS, true, kS), attempt(kS, true, kS), attempt(kS, true, kS),
                     attempt(kS, true, kS), attempt(kS, true, kS + kMin)}},
        LimiterCase{"aSuccessAfterALockForgetsTheBackOff",
                    {attempt(0, true, 0), attempt(0, true, 0), attempt(0, true, 0), attempt(0, true, 0),
                     attempt(0, true, kMin), attempt(kMin, true, 3 * kMin), attempt(3 * kMin, true, 7 * kMin),
                     success(7 * kMin), attempt(7 * kMin, true, 7 * kMin), attempt(7 * kMin, true, 7 * kMin),
                     attempt(7 * kMin, true, 7 * kMin), attempt(7 * kMin, true, 7 * kMin),
                     attempt(7 * kMin, true, 8 * kMin)}},
        LimiterCase{"aQuietDayForgetsTheFailures",
                    {attempt(0, true, 0), attempt(0, true, 0), attempt(0, true, 0), attempt(0, true, 0),
                     attempt(0, true, kMin), attempt(kMin, true, 3 * kMin),
                     attempt(3 * kMin + 24 * 60 * kMin, true, 3 * kMin + 24 * 60 * kMin)}},
        LimiterCase{"lessThanADayForgetsNothing",
                    {attempt(0, true, 0), attempt(0, true, 0), attempt(0, true, 0), attempt(0, true, 0),
                     attempt(0, true, kMin), attempt(kMin, true, 3 * kMin),
                     attempt(kMin + 24 * 60 * kMin - 1, true, kMin + 24 * 60 * kMin - 1 + 4 * kMin)}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace p2ptest
