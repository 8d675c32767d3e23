// Shared pieces of the channel core's tests: a temporary settings folder, a clock that notes the
// pauses the window thread makes, and a Player wired to an on-demand noting port.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/player.h"
#include "noting_port.h"
#include "settings/settings_store.h"
#include "temp_folder.h"

namespace voxa::app::testing {

using namespace std::chrono_literals;

using voxa::testing::NotingPort;
using voxa::testing::TempFolder;

// The system clock, noting every sleep made by the thread that created it.
class PauseNotingClock : public SystemClock {
 public:
  void sleepMs(int ms) override {
    if (std::this_thread::get_id() == owner_) {
      std::lock_guard lock(lock_);
      pauses_.push_back(ms);
    }
    SystemClock::sleepMs(ms);
  }
  std::vector<int> pauses() const {
    std::lock_guard lock(lock_);
    return pauses_;
  }

 private:
  const std::thread::id owner_ = std::this_thread::get_id();
  mutable std::mutex lock_;
  std::vector<int> pauses_;  // guarded by lock_
};

// Notes what the core asks of the recording stage; "records" from recordCommand to stopRecording.
class NotingRecorder : public record::NoRecorder {
 public:
  bool isRecording(int slot) override { return recording_[slot - 1].load(); }
  bool stopRecording(int slot) override { return recording_[slot - 1].exchange(false); }
  void recordCommand(int slot) override {
    recordCommands_[slot - 1].fetch_add(1);
    recording_[slot - 1].store(true);
  }
  void startRecordingNow(int slot) { recording_[slot - 1].store(true); }
  int recordCommands(int slot) const { return recordCommands_[slot - 1].load(); }

 private:
  std::array<std::atomic<bool>, 4> recording_{};
  std::array<std::atomic<int>, 4> recordCommands_{};
};

// Writes slot settings into `folder`.
inline void writeSlot(const std::string& folder, int slot, const std::string& did,
                      const std::string& password) {
  voxa::settings::SettingsStore store(folder);
  auto all = store.readAllSettings();
  all[slot - 1].did = did;
  all[slot - 1].password = password;
  ASSERT_TRUE(store.writeAllSettings(all));
}

// A Player on an on-demand NotingPort with its own settings folder; the restart delay's random
// source always gives `restartRandom`.
struct CoreRig {
  explicit CoreRig(int restartRandom = 0) {
    PlayerOptions options;
    options.settings = voxa::settings::SettingsStore(settings.path());
    options.clock = &clock;
    options.recorder = &recorder;
    options.restartRandom = [restartRandom](uint32_t) { return restartRandom; };
    player = std::make_unique<Player>(port, options);
    player->initialize(std::nullopt);
  }
  ~CoreRig() {
    player->shutdown();
    port.pump(*player);
  }

  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
    return port.runUntil(*player, done, timeout);
  }
  bool waitForStatus(int slot, const std::string& text, std::chrono::milliseconds timeout = 15s) {
    return waitFor([&] { return status(slot) == text; }, timeout);
  }
  std::string status(int slot) const { return port.text(slot, SlotText::Status); }
  std::vector<std::string> statusHistory(int slot) const { return port.textHistory(slot, SlotText::Status); }
  std::string statistics(int slot) const { return port.text(slot, SlotText::Statistics); }
  SlotControls controls(int slot) const { return port.controls(slot); }
  // Window thread: waits until the slot's connection and stop procedures have ended.
  bool waitIdle(int slot, std::chrono::milliseconds timeout = 15s) {
    return waitFor([&] { return !player->procedureRunning(slot); }, timeout);
  }

  TempFolder settings;
  PauseNotingClock clock;
  NotingRecorder recorder;
  NotingPort port;
  std::unique_ptr<Player> player;
};

}  // namespace voxa::app::testing
