// voxa2cli: the channel core with a console port. Runs slots from the settings, records the slots
// asked for, prints every change of a slot's status, statistics or recording-time box and every
// message box, and plays the cameras' sound on the user's sound server when there is one.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "app/allocator_arenas.h"
#include "app/loop_port.h"
#include "app/player.h"
#include "cli_options.h"
#include "media/pulse_wave_output.h"
#include "settings/settings_store.h"

#ifndef VOXA_P2P_INIT_STRING
#define VOXA_P2P_INIT_STRING ""
#endif

namespace {

using voxa::app::LoopPort;
using voxa::app::Player;
using voxa::app::SlotText;
using voxa::app::cli::CliOptions;

volatile std::sig_atomic_t stopSignal = 0;

extern "C" void onStopSignal(int) { stopSignal = 1; }

// Prints "slotN status: ...", "slotN stats: ...", "slotN rec: ..." once per change, every message
// box and every new status-bar message; the window thread's loop runs by the clock.
class ConsolePort : public LoopPort {
 public:
  ConsolePort() : LoopPort(Timers::ByClock) {}

  // WindowPort, any thread: one line per change, printed under the port's lock so lines from
  // different threads never mix.
  void setSlotText(int slot, SlotText which, const std::string& text) override {
    std::lock_guard lock(lock_);
    std::string& last = printed_[{slot, which}];
    if (last == text) return;
    last = text;
    printLine("slot" + std::to_string(slot) + " " + nameOf(which) + ": " + text);
  }
  void showMessageBox(const std::string& text, const std::string& /*caption*/) override {
    std::lock_guard lock(lock_);
    printLine("message: " + text);
  }
  void setStatusMessage(const std::string& text) override {
    std::lock_guard lock(lock_);
    if (text == lastStatusMessage_) return;
    lastStatusMessage_ = text;
    printLine("status bar: " + text);
  }
  // A console has no buttons, clock or picture: the rest shows nothing.
  void setSlotControls(int, const voxa::app::SlotControls&) override {}
  void setPanTiltEnabled(bool) override {}
  void setClockText(const std::string&) override {}
  void pictureDrawn(int, int, int) override {}

 private:
  static const char* nameOf(SlotText which) {
    switch (which) {
      case SlotText::Status:
        return "status";
      case SlotText::Statistics:
        return "stats";
      case SlotText::RecordingTime:
        return "rec";
    }
    return "";
  }
  static void printLine(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

  std::mutex lock_;
  std::map<std::pair<int, SlotText>, std::string> printed_;  // guarded by lock_
  std::string lastStatusMessage_;                            // guarded by lock_
};

// Starts recording each asked-for slot whenever it begins to stream and is not recording yet (a
// lost session's recording resumes by itself; this covers the first connection and a refused one).
class RecordingStarter {
 public:
  explicit RecordingStarter(std::vector<int> slots) : slots_(std::move(slots)) {}
  void poll(Player& player) {
    for (int slot : slots_) {
      const bool running = player.running(slot);
      if (running && !wasRunning_[slot] && !player.isRecording(slot)) player.recordChannel(slot);
      wasRunning_[slot] = running;
    }
  }

 private:
  std::vector<int> slots_;
  std::map<int, bool> wasRunning_;  // loop thread only
};

// The store --settings names, else the user's own.
voxa::settings::SettingsStore settingsOf(const CliOptions& options) {
  return options.settingsFolder.empty() ? voxa::settings::SettingsStore()
                                        : voxa::settings::SettingsStore(options.settingsFolder);
}

int runSlots(const CliOptions& options) {
  ConsolePort port;
  voxa::media::PulseWaveOutput sound("", "voxa2cli");
  voxa::app::PlayerOptions playerOptions;
  playerOptions.settings = settingsOf(options);
  playerOptions.recordingDebugOut = nullptr;  // standard output carries the slots' lines
  playerOptions.soundOutput = &sound;
  Player player(port, playerOptions);
  player.initialize(options.initString);
  for (int slot : options.slots) player.startChannel(slot);
  RecordingStarter recordings(options.recordSlots);

  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);
  const auto start = std::chrono::steady_clock::now();
  const auto timeUp = [&] {
    if (options.seconds <= 0) return false;
    return std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(options.seconds);
  };
  while (stopSignal == 0 && !timeUp()) {
    port.runUntil(
        player, [] { return stopSignal != 0; }, std::chrono::milliseconds(100));
    recordings.poll(player);
  }
  std::printf("shutting down\n");
  std::fflush(stdout);
  player.shutdown();
  port.pump(player);
  return 0;
}

int writeConfig(const CliOptions& options) {
  voxa::settings::SettingsStore store = settingsOf(options);
  auto all = store.readAllSettings();
  auto& slot = all[options.configSlot - 1];
  if (options.did) slot.did = *options.did;
  if (options.minutes) slot.recTime = *options.minutes;
  if (options.folder) slot.saveFilePath = *options.folder;
  std::string code;
  if (std::getline(std::cin, code) && !code.empty()) {
    if (code.back() == '\r') code.pop_back();
    slot.password = code;
  }
  if (!store.writeAllSettings(all)) {
    std::fprintf(stderr, "voxa2cli: the settings could not be written\n");
    return 1;
  }
  std::printf("slot%d written\n", options.configSlot);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  voxa::app::limitAllocatorArenas();
#ifdef SIGXFSZ
  // A file-size limit then fails the write like a full disk instead of killing the program.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto parsed = voxa::app::cli::parseCli(args, VOXA_P2P_INIT_STRING);
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "voxa2cli: %s\n%s", parsed.error.c_str(), voxa::app::cli::cliUsage().c_str());
    return 2;
  }
  switch (parsed.options.mode) {
    case CliOptions::Mode::Help:
      std::printf("%s", voxa::app::cli::cliUsage().c_str());
      return 0;
    case CliOptions::Mode::Config:
      return writeConfig(parsed.options);
    case CliOptions::Mode::Run:
      break;
  }
  return runSlots(parsed.options);
}
