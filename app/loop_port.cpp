/*
 * Plays the part of a window's message loop for a Player without a real window. Posted events
 * queue under one lock together with the armed timers, and pump hands them to the player one at a
 * time, events ahead of timers. runUntil alternates pumping with short waits until a condition
 * holds. Timers come due by themselves only in ByClock mode; fireTimer delivers one directly.
 */
#include "app/loop_port.h"

#include "app/player.h"

namespace voxa::app {

using SteadyClock = std::chrono::steady_clock;

void LoopPort::armTimer(WindowTimer timer, int periodMs) {
  std::lock_guard lock(lock_);
  // Arming an armed timer replaces its entry and restarts the period. The arm count is kept apart,
  // so killTimer does not reset it.
  armedTimers_[timer] = {periodMs, SteadyClock::now() + std::chrono::milliseconds(periodMs)};
  ++armCounts_[timer];
}

void LoopPort::killTimer(WindowTimer timer) {
  std::lock_guard lock(lock_);
  armedTimers_.erase(timer);
}

void LoopPort::postEvent(ChannelEvent event) {
  {
    std::lock_guard lock(lock_);
    events_.push_back(event);
    posted_.push_back(event);
  }
  queued_.notify_all();
}

bool LoopPort::pump(Player& player) {
  bool handled = false;
  for (;;) {
    // The choice is made under the lock but delivered after its release, because handlers may arm
    // or kill timers through this port.
    std::optional<ChannelEvent> event;
    std::optional<WindowTimer> dueTimer;
    {
      std::lock_guard lock(lock_);
      if (!events_.empty()) {
        event = events_.front();
        events_.pop_front();
      } else if (timers_ == Timers::ByClock) {
        const auto now = SteadyClock::now();
        for (auto& [id, timer] : armedTimers_) {
          if (timer.due <= now) {
            dueTimer = id;
            // Counted from now, not from the missed due time, so a late timer fires once: period
            // 1000, due at 5000, seen at 7300, next due at 8300.
            timer.due = now + std::chrono::milliseconds(timer.periodMs);
            break;
          }
        }
      }
    }
    if (event) {
      player.onChannelEvent(*event);
    } else if (dueTimer) {
      player.onTimer(*dueTimer);
    } else {
      return handled;
    }
    handled = true;
  }
}

bool LoopPort::runUntil(Player& player, const std::function<bool()>& done,
                        std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    pump(player);
    if (done()) return true;
    if (SteadyClock::now() >= deadline) return false;
    std::unique_lock lock(lock_);
    // Timers do not signal queued_, so the wait is cut into 10 ms slices to look at them again.
    queued_.wait_for(lock, std::chrono::milliseconds(10), [this] { return !events_.empty(); });
  }
}

bool LoopPort::fireTimer(Player& player, WindowTimer timer) {
  if (!armed(timer)) return false;
  player.onTimer(timer);
  return true;
}

bool LoopPort::armed(WindowTimer timer) const {
  std::lock_guard lock(lock_);
  return armedTimers_.count(timer) != 0;
}

int LoopPort::period(WindowTimer timer) const {
  std::lock_guard lock(lock_);
  auto it = armedTimers_.find(timer);
  return it == armedTimers_.end() ? 0 : it->second.periodMs;
}

int LoopPort::armCount(WindowTimer timer) const {
  std::lock_guard lock(lock_);
  auto it = armCounts_.find(timer);
  return it == armCounts_.end() ? 0 : it->second;
}

std::vector<ChannelEvent> LoopPort::postedEvents() const {
  std::lock_guard lock(lock_);
  return posted_;
}

}  // namespace voxa::app
