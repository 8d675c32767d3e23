#include "app/player.h"

#include "p2p/p2p_api.h"

namespace voxa::app {

Player::Player(WindowPort& port, PlayerOptions options)
    : port_(port),
      options_(std::move(options)),
      services_{port, options_.clock != nullptr ? *options_.clock : systemClock_,
                options_.recorder != nullptr ? *options_.recorder : makeOwnRecorder(),
                options_.audio != nullptr ? *options_.audio : silentAudio_, selector_} {
  if (!options_.restartRandom) options_.restartRandom = defaultRestartRandom;
  for (int i = 0; i < kSlotCount; ++i) channels_[i] = std::make_unique<DeviceChannel>(kSlots[i]);
}

Player::~Player() { shutdown(); }

record::Recorder& Player::makeOwnRecorder() {
  recordingPort_ = std::make_unique<WindowRecordingPort>(port_, options_.settingsFolder);
  ownRecorder_ =
      std::make_unique<record::RecordingControl>(*recordingPort_, wallClock_, options_.recordingDebugOut);
  return *ownRecorder_;
}

int32_t Player::initialize(const std::optional<std::string>& initString) {
  int32_t result = 0;
  if (initString) {
    result = P2P_Initialize(initString->c_str());
    ownsTransport_ = result >= 0;
    if (result < 0) showStatusBarMessage("P2P_Initialize Error(" + std::to_string(result) + ").");
  }
  for (auto& ch : channels_) {
    showStatus(*ch, "Press start button to run.");
    port_.setControlEnabled(ch->constants.snapshotButton, false);
    port_.setControlEnabled(ch->constants.recordButton, false);
    ch->media.decoder.open();
  }
  setPanTiltEnabled(port_, false);
  onClockTick();
  port_.armTimer(kTimerClock, kClockPeriodMs);
  return result;
}

void Player::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  port_.killTimer(kTimerClock);
  port_.killTimer(kTimerStatusMessage);
  for (auto& ch : channels_) {
    if (ch->statusTimerArmed.exchange(false)) port_.killTimer(ch->constants.statusTimer);
    // A restart must not fire into a core that is gone.
    if (ch->reconnectTimerArmed.exchange(false)) port_.killTimer(ch->constants.reconnectTimer);
  }
  // Connection and stop procedures still running are told to end and awaited, so none of them
  // opens a session after the sessions are closed or touches the channels after they are gone.
  for (auto& ch : channels_) {
    ch->stopRequested.store(true);
    ch->stopGeneration.fetch_add(1);
  }
  for (auto& ch : channels_) {
    if (ch->connectionThread.joinable()) ch->connectionThread.join();
    if (ch->stopThread.joinable()) ch->stopThread.join();
  }
  // Only now: a procedure that was past its login could still have resumed a recording.
  for (auto& ch : channels_) services_.recorder.stopRecording(ch->slot);
  for (auto& ch : channels_) closeSession(ch->slot);
  if (ownsTransport_) {
    P2P_DeInitialize();
    ownsTransport_ = false;
  }
  for (auto& ch : channels_) ch->media.videoQueue.clear();
  for (auto& ch : channels_) ch->media.audioQueue.clear();
}

void Player::setSelectorText(const std::string& text) { selector_.set(text); }

void Player::showStatusBarMessage(const std::string& text) {
  port_.killTimer(kTimerStatusMessage);
  {
    std::lock_guard lock(statusMessageLock_);
    pendingStatusMessage_ = text;
  }
  port_.armTimer(kTimerStatusMessage, 1);
}

void Player::showStatus(DeviceChannel& ch, const std::string& text) {
  port_.setText(ch.constants.statusBox, text);
}

void Player::resetStatistics(DeviceChannel& ch) {
  ch.recording.videoFrameCount.store(0);
  ch.framesAtLastTick.store(0);
  ch.media.bitrateKbps.store(0.0f);
  ch.recording.lastStatusN.store(0);
}

}  // namespace voxa::app
