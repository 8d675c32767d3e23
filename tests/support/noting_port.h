// A window port for tests: a LoopPort that notes everything a window would show, by meaning, so
// tests can read it back from any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/loop_port.h"

namespace voxa::testing {

class NotingPort : public app::LoopPort {
 public:
  explicit NotingPort(Timers timers = Timers::OnDemand) : LoopPort(timers) {}

  // WindowPort: each call notes its effect under a short lock and returns at once.
  void setSlotText(int slot, app::SlotText which, const std::string& text) override {
    std::lock_guard lock(lock_);
    texts_[{slot, which}].push_back(text);
  }
  void setSlotControls(int slot, const app::SlotControls& controls) override {
    std::lock_guard lock(lock_);
    controls_[slot] = controls;
  }
  void setPanTiltEnabled(bool enabled) override {
    std::lock_guard lock(lock_);
    panTilt_ = enabled;
  }
  void setStatusMessage(const std::string& text) override {
    std::lock_guard lock(lock_);
    statusMessage_ = text;
  }
  void setClockText(const std::string& text) override {
    std::lock_guard lock(lock_);
    clock_ = text;
  }
  void showMessageBox(const std::string& text, const std::string& caption) override {
    std::lock_guard lock(lock_);
    boxes_.emplace_back(text, caption);
  }
  void pictureDrawn(int slot, int width, int height) override {
    std::lock_guard lock(lock_);
    PictureStats& stats = pictures_[slot];
    ++stats.count;
    stats.width = width;
    stats.height = height;
  }
  void sessionClosed(int slot) override {
    std::lock_guard lock(lock_);
    ++closedSessions_[slot];
  }

  // Any thread: slot 1..4's current text of one kind (empty when never set), and every text it
  // was given, oldest first.
  std::string text(int slot, app::SlotText which) const {
    std::lock_guard lock(lock_);
    const auto it = texts_.find({slot, which});
    return it == texts_.end() || it->second.empty() ? std::string() : it->second.back();
  }
  std::vector<std::string> textHistory(int slot, app::SlotText which) const {
    std::lock_guard lock(lock_);
    const auto it = texts_.find({slot, which});
    return it == texts_.end() ? std::vector<std::string>() : it->second;
  }
  // Any thread: the events posted so far that report on a session (not a procedure's end).
  std::vector<app::ChannelEvent> sessionReports() const {
    std::vector<app::ChannelEvent> reports;
    for (const app::ChannelEvent& event : postedEvents()) {
      if (event.aboutSession()) reports.push_back(event);
    }
    return reports;
  }
  // Any thread: slot 1..4's buttons as last set (all usable when never set).
  app::SlotControls controls(int slot) const {
    std::lock_guard lock(lock_);
    const auto it = controls_.find(slot);
    return it == controls_.end() ? app::SlotControls{} : it->second;
  }
  // Any thread: whether pan/tilt is usable (true when never set, like a fresh window's buttons).
  bool panTiltEnabled() const {
    std::lock_guard lock(lock_);
    return panTilt_;
  }
  std::string statusMessage() const {
    std::lock_guard lock(lock_);
    return statusMessage_;
  }
  std::string clockText() const {
    std::lock_guard lock(lock_);
    return clock_;
  }
  std::vector<std::pair<std::string, std::string>> messageBoxes() const {
    std::lock_guard lock(lock_);
    return boxes_;
  }
  // Any thread: pictures drawn for slot 1..4, and the decoded size of the last one.
  int pictureCount(int slot) const {
    std::lock_guard lock(lock_);
    const auto it = pictures_.find(slot);
    return it == pictures_.end() ? 0 : it->second.count;
  }
  std::pair<int, int> lastPictureSize(int slot) const {
    std::lock_guard lock(lock_);
    const auto it = pictures_.find(slot);
    return it == pictures_.end() ? std::pair<int, int>{0, 0}
                                 : std::pair<int, int>{it->second.width, it->second.height};
  }
  // Any thread: how often the session of slot 1..4 was reported closed.
  int sessionsClosed(int slot) const {
    std::lock_guard lock(lock_);
    const auto it = closedSessions_.find(slot);
    return it == closedSessions_.end() ? 0 : it->second;
  }

 private:
  struct PictureStats {
    int count = 0;
    int width = 0;
    int height = 0;
  };

  mutable std::mutex lock_;
  std::map<std::pair<int, app::SlotText>, std::vector<std::string>> texts_;  // guarded by lock_
  std::map<int, app::SlotControls> controls_;                                // guarded by lock_
  bool panTilt_ = true;                                                      // guarded by lock_
  std::string statusMessage_;                                                // guarded by lock_
  std::string clock_;                                                        // guarded by lock_
  std::vector<std::pair<std::string, std::string>> boxes_;                   // guarded by lock_
  std::map<int, PictureStats> pictures_;                                     // guarded by lock_
  std::map<int, int> closedSessions_;                                        // guarded by lock_
};

}  // namespace voxa::testing
