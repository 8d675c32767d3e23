// voxa2cli: the channel core with a console port. Runs slots from the settings, records the slots
// asked for, prints every change of a slot's status, statistics or recording-time box and every
// message box, and plays the cameras' sound on the user's sound server when there is one.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>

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
using voxa::app::cli::CliOptions;

volatile std::sig_atomic_t stopSignal = 0;

extern "C" void onStopSignal(int) { stopSignal = 1; }

// Prints "slotN status: ..." and "slotN stats: ..." once per change, on the loop thread.
class ConsolePort : public LoopPort {
 public:
  ConsolePort() : LoopPort(Timers::ByClock) {}

  // Any thread: a message box becomes one line.
  void showMessageBox(const std::string& text, const std::string& caption) override {
    LoopPort::showMessageBox(text, caption);
    std::printf("message: %s\n", text.c_str());
    std::fflush(stdout);
  }

  void printStatusBar() {
    const std::string message = statusBarText(voxa::app::kPaneMessage);
    if (message != lastStatusBar_) {
      lastStatusBar_ = message;
      std::printf("status bar: %s\n", message.c_str());
      std::fflush(stdout);
    }
  }

 protected:
  void onTextChanged(int controlId, const std::string& text) override {
    for (const auto& c : voxa::app::kSlots) {
      const char* what = controlId == c.statusBox       ? "status"
                         : controlId == c.statisticsBox ? "stats"
                         : controlId == c.recordTimeBox ? "rec"
                                                        : nullptr;
      if (what == nullptr) continue;
      std::string& last = printed_[controlId];
      if (last == text) return;
      last = text;
      std::printf("slot%d %s: %s\n", c.slot, what, text.c_str());
      std::fflush(stdout);
      return;
    }
  }

 private:
  std::map<int, std::string> printed_;  // loop thread only
  std::string lastStatusBar_;           // loop thread only
};

// Starts recording each asked-for slot whenever it begins to stream and is not recording yet (a
// lost session's recording resumes by itself; this covers the first connection and a refused one).
class RecordingStarter {
 public:
  explicit RecordingStarter(std::vector<int> slots) : slots_(std::move(slots)) {}
  void poll(Player& player) {
    for (int slot : slots_) {
      const bool running = player.channel(slot).link.running.load();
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
    port.printStatusBar();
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
