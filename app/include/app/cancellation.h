// A slot's word to its procedures that a Stop (or shutdown) came, and the one place their waits
// sleep: a cancel or a change of what a wait looks at wakes it at once, so no wait polls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace voxa::app {

class Cancellation {
 public:
  // Window thread: a new Start clears the cancel of an earlier Stop.
  void reset();
  // Any thread: cancels and wakes every wait.
  void cancel();
  // Any thread: whether cancel came after the last reset.
  bool cancelled() const;
  // Any thread: something a wait looks at changed (set it before calling); wakes the waits to look.
  void notify();

  // Any thread: waits until `done()` holds, a cancel comes or `timeout` passes. True when `done()`
  // held at the end. `done` is called under the internal lock and must not block.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Any thread: waits until `done()` holds, cancel or not (`done` as for waitFor).
  void waitUntil(const std::function<bool()>& done);

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool cancelled_ = false;  // guarded by lock_
};

}  // namespace voxa::app
