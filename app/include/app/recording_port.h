// The recording control's view of the program around it: the window (recording-time boxes,
// Record/StopRec buttons, rotation timers, message boxes), the settings store and the channels.
#pragma once

#include <string>

#include "app/core_services.h"
#include "app/window_port.h"
#include "record/recording_control.h"
#include "settings/settings_store.h"

namespace voxa::app {

class WindowRecordingPort : public record::RecordingPort {
 public:
  // Calling thread. `port` and `controls` outlive this; `settings` is where the slots' settings
  // are read.
  WindowRecordingPort(WindowPort& port, SlotControlsBoard& controls, settings::SettingsStore settings);

  // RecordingPort: any thread, none waits for the window thread.
  std::string rotationMinutesText(int slot) override;
  std::string saveFolderSetting(int slot) override;
  void setRecordingTimeText(int slot, const std::string& text) override;
  void showRecordingButtons(int slot, bool recording) override;
  void armRotationTimer(int slot, int periodMs) override;
  void killRotationTimer(int slot) override;
  void showMessageBox(const std::string& text, const std::string& caption) override;

 private:
  WindowPort& port_;
  SlotControlsBoard& controls_;
  const settings::SettingsStore settings_;
};

}  // namespace voxa::app
