#include "app/loop_port.h"

#include "app/player.h"

namespace voxa::app {

using SteadyClock = std::chrono::steady_clock;

void LoopPort::setText(int controlId, const std::string& text) {
  {
    std::lock_guard lock(lock_);
    texts_[controlId] = text;
    history_[controlId].push_back(text);
    textChanges_.emplace_back(controlId, text);
  }
  changed_.notify_all();
}

void LoopPort::setStatusBarText(int pane, const std::string& text) {
  std::lock_guard lock(lock_);
  panes_[pane] = text;
}

void LoopPort::setControlEnabled(int controlId, bool enabled) {
  std::lock_guard lock(lock_);
  enabled_[controlId] = enabled;
}

void LoopPort::setControlVisible(int controlId, bool visible) {
  std::lock_guard lock(lock_);
  visible_[controlId] = visible;
}

void LoopPort::armTimer(int timerId, int periodMs) {
  {
    std::lock_guard lock(lock_);
    armedTimers_[timerId] = {periodMs, SteadyClock::now() + std::chrono::milliseconds(periodMs)};
    ++armCounts_[timerId];
  }
  changed_.notify_all();
}

void LoopPort::killTimer(int timerId) {
  std::lock_guard lock(lock_);
  armedTimers_.erase(timerId);
}

void LoopPort::postEvent(ChannelEvent event) {
  {
    std::lock_guard lock(lock_);
    events_.push_back(event);
    posted_.push_back(event);
  }
  changed_.notify_all();
}

void LoopPort::showMessageBox(const std::string& text, const std::string& caption) {
  std::lock_guard lock(lock_);
  boxes_.emplace_back(text, caption);
}

void LoopPort::pictureDrawn(int slot, int width, int height) {
  std::lock_guard lock(lock_);
  PictureStats& stats = pictures_[slot];
  ++stats.count;
  stats.width = width;
  stats.height = height;
}

void LoopPort::sessionClosed(int slot) {
  std::lock_guard lock(lock_);
  ++closedSessions_[slot];
}

bool LoopPort::pump(Player& player) {
  bool handled = false;
  for (;;) {
    ChannelEvent event;
    int dueTimer = 0;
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
            timer.due = now + std::chrono::milliseconds(timer.periodMs);
            break;
          }
        }
        if (dueTimer == 0) break;
      } else {
        break;
      }
    }
    handled = true;
    if (dueTimer != 0) {
      player.onTimer(dueTimer);
    } else {
      player.onChannelEvent(event);
    }
  }
  for (;;) {
    std::pair<int, std::string> change;
    {
      std::lock_guard lock(lock_);
      if (textChanges_.empty()) break;
      change = std::move(textChanges_.front());
      textChanges_.pop_front();
    }
    onTextChanged(change.first, change.second);
  }
  return handled;
}

bool LoopPort::runUntil(Player& player, const std::function<bool()>& done,
                        std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    pump(player);
    if (done()) return true;
    if (SteadyClock::now() >= deadline) return false;
    std::unique_lock lock(lock_);
    changed_.wait_for(lock, std::chrono::milliseconds(10), [this] { return !events_.empty(); });
  }
}

bool LoopPort::fireTimer(Player& player, int timerId) {
  if (!armed(timerId)) return false;
  player.onTimer(timerId);
  return true;
}

std::string LoopPort::text(int controlId) const {
  std::lock_guard lock(lock_);
  auto it = texts_.find(controlId);
  return it == texts_.end() ? std::string() : it->second;
}

std::vector<std::string> LoopPort::textHistory(int controlId) const {
  std::lock_guard lock(lock_);
  auto it = history_.find(controlId);
  return it == history_.end() ? std::vector<std::string>() : it->second;
}

std::string LoopPort::statusBarText(int pane) const {
  std::lock_guard lock(lock_);
  auto it = panes_.find(pane);
  return it == panes_.end() ? std::string() : it->second;
}

bool LoopPort::enabled(int controlId) const {
  std::lock_guard lock(lock_);
  auto it = enabled_.find(controlId);
  return it == enabled_.end() || it->second;
}

bool LoopPort::visible(int controlId) const {
  std::lock_guard lock(lock_);
  auto it = visible_.find(controlId);
  return it == visible_.end() || it->second;
}

bool LoopPort::armed(int timerId) const {
  std::lock_guard lock(lock_);
  return armedTimers_.count(timerId) != 0;
}

int LoopPort::period(int timerId) const {
  std::lock_guard lock(lock_);
  auto it = armedTimers_.find(timerId);
  return it == armedTimers_.end() ? 0 : it->second.periodMs;
}

int LoopPort::armCount(int timerId) const {
  std::lock_guard lock(lock_);
  auto it = armCounts_.find(timerId);
  return it == armCounts_.end() ? 0 : it->second;
}

std::vector<ChannelEvent> LoopPort::postedEvents() const {
  std::lock_guard lock(lock_);
  return posted_;
}

std::vector<std::pair<std::string, std::string>> LoopPort::messageBoxes() const {
  std::lock_guard lock(lock_);
  return boxes_;
}

int LoopPort::pictureCount(int slot) const {
  std::lock_guard lock(lock_);
  auto it = pictures_.find(slot);
  return it == pictures_.end() ? 0 : it->second.count;
}

std::pair<int, int> LoopPort::lastPictureSize(int slot) const {
  std::lock_guard lock(lock_);
  auto it = pictures_.find(slot);
  return it == pictures_.end() ? std::pair<int, int>{0, 0}
                               : std::pair<int, int>{it->second.width, it->second.height};
}

int LoopPort::sessionsClosed(int slot) const {
  std::lock_guard lock(lock_);
  auto it = closedSessions_.find(slot);
  return it == closedSessions_.end() ? 0 : it->second;
}

}  // namespace voxa::app
