#include "app/recording_port.h"

#include "app/device_channel.h"
#include "settings/settings_store.h"

namespace voxa::app {

namespace {

const SlotConstants& constantsOf(int slot) { return kSlots[static_cast<size_t>(slot - 1)]; }

}  // namespace

WindowRecordingPort::WindowRecordingPort(WindowPort& port, settings::SettingsStore settings)
    : port_(port), settings_(std::move(settings)) {}

std::string WindowRecordingPort::rotationMinutesText(int slot) { return settings_.readRecTime(slot); }

std::string WindowRecordingPort::saveFolderSetting(int slot) { return settings_.readSaveFilePath(slot); }

void WindowRecordingPort::setRecordingTimeText(int slot, const std::string& text) {
  port_.setText(constantsOf(slot).recordTimeBox, text);
}

void WindowRecordingPort::showRecordingButtons(int slot, bool recording) {
  port_.setControlVisible(constantsOf(slot).recordButton, !recording);
  port_.setControlVisible(constantsOf(slot).stopRecButton, recording);
}

void WindowRecordingPort::armRotationTimer(int slot, int periodMs) {
  port_.armTimer(constantsOf(slot).rotationTimer, periodMs);
}

void WindowRecordingPort::killRotationTimer(int slot) { port_.killTimer(constantsOf(slot).rotationTimer); }

void WindowRecordingPort::showMessageBox(const std::string& text, const std::string& caption) {
  port_.showMessageBox(text, caption);
}

}  // namespace voxa::app
