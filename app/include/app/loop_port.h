// A window port without a window: it keeps what a window would show, queues events for the
// thread that plays the window thread, and fires timers either by the clock (console front end) or
// only when asked (tests, so long waits take no time).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/window_port.h"

namespace voxa::app {

class Player;

class LoopPort : public WindowPort {
 public:
  enum class Timers { ByClock, OnDemand };

  explicit LoopPort(Timers timers) : timers_(timers) {}

  // WindowPort: every call records its effect under a short lock and returns at once.
  void setText(int controlId, const std::string& text) override;
  void setStatusBarText(int pane, const std::string& text) override;
  void setControlEnabled(int controlId, bool enabled) override;
  void setControlVisible(int controlId, bool visible) override;
  void armTimer(int timerId, int periodMs) override;
  void killTimer(int timerId) override;
  void postEvent(ChannelEvent event) override;
  void showMessageBox(const std::string& text, const std::string& caption) override;
  void pictureDrawn(int slot, int width, int height) override;
  void sessionClosed(int slot) override;

  // Window thread: hands every queued event and, with Timers::ByClock, every due timer to
  // `player`, then reports text changes through onTextChanged. True when anything was handled.
  bool pump(Player& player);
  // Window thread: pumps until `done` holds or `timeout` passes; true when `done` held.
  bool runUntil(Player& player, const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Window thread: one tick of timer `timerId` when it is armed; false when it is not.
  bool fireTimer(Player& player, int timerId);

  // Any thread: the current text of a control (empty when never set).
  std::string text(int controlId) const;
  // Any thread: every text a control was given, oldest first.
  std::vector<std::string> textHistory(int controlId) const;
  // Any thread: the current text of a status-bar pane.
  std::string statusBarText(int pane) const;
  // Any thread: whether a control is enabled / visible (true when never set).
  bool enabled(int controlId) const;
  bool visible(int controlId) const;
  // Any thread: whether a timer is armed, its period (0 when not armed), how often it was armed.
  bool armed(int timerId) const;
  int period(int timerId) const;
  int armCount(int timerId) const;
  // Any thread: events posted so far (handled or not), message boxes shown.
  std::vector<ChannelEvent> postedEvents() const;
  std::vector<std::pair<std::string, std::string>> messageBoxes() const;
  // Any thread: pictures drawn for slot 1..4, and the decoded size of the last one.
  int pictureCount(int slot) const;
  std::pair<int, int> lastPictureSize(int slot) const;
  // Any thread: how often the session of slot 1..4 was reported closed.
  int sessionsClosed(int slot) const;

 protected:
  // Window thread: a control's text changed (called in the order of the changes).
  virtual void onTextChanged(int /*controlId*/, const std::string& /*text*/) {}

 private:
  struct ArmedTimer {
    int periodMs = 0;
    std::chrono::steady_clock::time_point due;
  };
  struct PictureStats {
    int count = 0;
    int width = 0;
    int height = 0;
  };

  const Timers timers_;
  mutable std::mutex lock_;
  std::condition_variable changed_;                         // signalled on every queued event or text
  std::map<int, std::string> texts_;                        // guarded by lock_
  std::map<int, std::vector<std::string>> history_;         // guarded by lock_
  std::deque<std::pair<int, std::string>> textChanges_;     // guarded by lock_; not yet reported
  std::map<int, std::string> panes_;                        // guarded by lock_
  std::map<int, bool> enabled_;                             // guarded by lock_
  std::map<int, bool> visible_;                             // guarded by lock_
  std::map<int, ArmedTimer> armedTimers_;                   // guarded by lock_
  std::map<int, int> armCounts_;                            // guarded by lock_
  std::deque<ChannelEvent> events_;                         // guarded by lock_; not yet handled
  std::vector<ChannelEvent> posted_;                        // guarded by lock_
  std::vector<std::pair<std::string, std::string>> boxes_;  // guarded by lock_
  std::map<int, PictureStats> pictures_;                    // guarded by lock_
  std::map<int, int> closedSessions_;                       // guarded by lock_
};

}  // namespace voxa::app
