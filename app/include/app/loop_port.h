// The window thread's loop without a window: queues events for the thread that plays the window
// thread and fires timers either by the clock (console front end) or only when asked (tests, so
// long waits take no time). What a window would show is left to the classes built on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "app/window_port.h"

namespace voxa::app {

class Player;

class LoopPort : public WindowPort {
 public:
  enum class Timers { ByClock, OnDemand };

  explicit LoopPort(Timers timers) : timers_(timers) {}

  // WindowPort: noted under a short lock; they return at once.
  void armTimer(WindowTimer timer, int periodMs) override;
  void killTimer(WindowTimer timer) override;
  void postEvent(ChannelEvent event) override;

  // Window thread: hands every queued event and, with Timers::ByClock, every due timer to
  // `player`. True when anything was handled.
  bool pump(Player& player);
  // Window thread: pumps until `done` holds or `timeout` passes; true when `done` held.
  bool runUntil(Player& player, const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Window thread: one tick of `timer` when it is armed; false when it is not.
  bool fireTimer(Player& player, WindowTimer timer);

  // Any thread: whether a timer is armed, its period (0 when not armed), how often it was armed.
  bool armed(WindowTimer timer) const;
  int period(WindowTimer timer) const;
  int armCount(WindowTimer timer) const;
  // Any thread: events posted so far (handled or not).
  std::vector<ChannelEvent> postedEvents() const;

 private:
  struct ArmedTimer {
    int periodMs = 0;
    std::chrono::steady_clock::time_point due;
  };

  const Timers timers_;
  mutable std::mutex lock_;
  std::condition_variable queued_;                 // signalled on every queued event
  std::map<WindowTimer, ArmedTimer> armedTimers_;  // guarded by lock_
  std::map<WindowTimer, int> armCounts_;           // guarded by lock_
  std::deque<ChannelEvent> events_;                // guarded by lock_; not yet handled
  std::vector<ChannelEvent> posted_;               // guarded by lock_
};

}  // namespace voxa::app
