// The slot's cancellation: a cancel or a notified change ends a wait at once, whatever its
// timeout; a wait with neither lasts its whole timeout; waitUntil outlives a cancel.
#include "app/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace voxa::app {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(Cancellation, WaitsEndOnCancelOrNotifyAndOtherwiseLastTheirTimeout) {
  enum class Wake { Cancel, NotifyDone, NotifyNotDone, Nothing, CancelledBefore };
  struct Case {
    const char* name;
    Wake wake;
    std::chrono::milliseconds timeout;
    bool expectedDone;
    bool endsEarly;  // well before the timeout
  };
  const Case cases[] = {
      {"cancel from another thread", Wake::Cancel, 10s, false, true},
      {"condition set, then notified", Wake::NotifyDone, 10s, true, true},
      {"notified without the condition", Wake::NotifyNotDone, 300ms, false, false},
      {"nothing happens", Wake::Nothing, 300ms, false, false},
      {"cancelled before the wait", Wake::CancelledBefore, 10s, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cancellation cancellation;
    std::atomic<bool> condition{false};
    // Here the cancel is on record before waitFor is entered, so the wait has to look at it first.
    // The waker then only sleeps.
    if (c.wake == Wake::CancelledBefore) cancellation.cancel();
    std::thread waker([&] {
      // The 50 ms let the main thread reach waitFor, so the cancel or notify normally meets a wait
      // in progress.
      std::this_thread::sleep_for(50ms);
      if (c.wake == Wake::Cancel) cancellation.cancel();
      // The condition is stored before the notify, so a wait that wakes and checks it again finds
      // it true.
      if (c.wake == Wake::NotifyDone) condition.store(true);
      if (c.wake == Wake::NotifyDone || c.wake == Wake::NotifyNotDone) cancellation.notify();
    });
    const auto started = Steady::now();
    const bool done = cancellation.waitFor([&] { return condition.load(); }, c.timeout);
    const auto waited = Steady::now() - started;
    waker.join();
    EXPECT_EQ(done, c.expectedDone);
    if (c.endsEarly) {
      // Half of 10 s is 5 s, far above the waker's 50 ms, so a slow machine still passes while a
      // wait that ran its full length fails.
      EXPECT_LT(waited, c.timeout / 2);
    } else {
      // For the notified case this means the wake at 50 ms finds the condition false and the wait
      // goes on for the remaining 250 ms.
      EXPECT_GE(waited, c.timeout);
    }
  }
}

TEST(Cancellation, ResetClearsACancelAndWaitUntilIgnoresIt) {
  Cancellation cancellation;
  cancellation.cancel();
  EXPECT_TRUE(cancellation.cancelled());
  cancellation.reset();
  EXPECT_FALSE(cancellation.cancelled());

  cancellation.cancel();
  std::atomic<bool> ended{false};
  std::thread ender([&] {
    std::this_thread::sleep_for(100ms);
    ended.store(true);
    cancellation.notify();
  });
  // The cancel from above is still set here, so only the condition, true after about 100 ms, may
  // end this wait.
  cancellation.waitUntil([&] { return ended.load(); });
  EXPECT_TRUE(ended.load()) << "the cancel did not end waitUntil early";
  ender.join();
}

}  // namespace
}  // namespace voxa::app
