/*
 * Connects the recording control to the window and the settings. Each call is passed straight on
 * for the slot it names, and nothing is remembered between calls.
 */
#include "app/recording_port.h"

#include "settings/settings_store.h"

namespace voxa::app {

WindowRecordingPort::WindowRecordingPort(WindowPort& port, SlotControlsBoard& controls,
                                         settings::SettingsStore settings)
    : port_(port), controls_(controls), settings_(std::move(settings)) {}

std::string WindowRecordingPort::rotationMinutesText(int slot) { return settings_.readRecTime(slot); }

std::string WindowRecordingPort::saveFolderSetting(int slot) { return settings_.readSaveFilePath(slot); }

void WindowRecordingPort::setRecordingTimeText(int slot, const std::string& text) {
  port_.setSlotText(slot, SlotText::RecordingTime, text);
}

// Changes the recording flag alone; the slot's other control states, such as snapshotEnabled, stay
// as they are.
void WindowRecordingPort::showRecordingButtons(int slot, bool recording) {
  controls_.change(slot, [recording](SlotControls& c) { c.recording = recording; });
}

// The timer id combines kind and slot, and killRotationTimer must build the same one to stop it.
void WindowRecordingPort::armRotationTimer(int slot, int periodMs) {
  port_.armTimer(slotTimer(TimerKind::SlotRotation, slot), periodMs);
}

void WindowRecordingPort::killRotationTimer(int slot) {
  port_.killTimer(slotTimer(TimerKind::SlotRotation, slot));
}

void WindowRecordingPort::showMessageBox(const std::string& text, const std::string& caption) {
  port_.showMessageBox(text, caption);
}

}  // namespace voxa::app
