#include "app/cancellation.h"

namespace voxa::app {

void Cancellation::reset() {
  std::lock_guard lock(lock_);
  cancelled_ = false;
}

void Cancellation::cancel() {
  {
    std::lock_guard lock(lock_);
    cancelled_ = true;
  }
  changed_.notify_all();
}

bool Cancellation::cancelled() const {
  std::lock_guard lock(lock_);
  return cancelled_;
}

void Cancellation::notify() {
  // Taking the lock orders this after a waiter's look at its condition, so no wake-up is lost.
  { std::lock_guard lock(lock_); }
  changed_.notify_all();
}

bool Cancellation::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  std::unique_lock lock(lock_);
  changed_.wait_for(lock, timeout, [&] { return cancelled_ || done(); });
  return done();
}

void Cancellation::waitUntil(const std::function<bool()>& done) {
  std::unique_lock lock(lock_);
  changed_.wait(lock, done);
}

}  // namespace voxa::app
