/*
 * Ties the device channels, picture paths, recorder and audio to one window port, and owns their
 * start and end. The constructor picks each service from the options or builds its own, initialize
 * opens decoders, timers and sound, and shutdown undoes this in a fixed order. The remaining
 * methods turn window actions such as a double click or a device choice into calls on a slot, the
 * layout or the controls. The port must outlive the player, since the destructor runs shutdown.
 */
#include "app/player.h"

#include "p2p/p2p_api.h"
#include "settings/settings_store.h"

namespace voxa::app {

// Members are built in the order of their declaration, not of this list. The helpers called for
// services_ read options_, port_ and controls_ and fill owning pointers, so all of those must be
// declared before services_.
Player::Player(WindowPort& port, PlayerOptions options)
    : port_(port),
      controls_(port),
      options_(std::move(options)),
      audioMessages_(port),
      services_{port,
                options_.clock != nullptr ? *options_.clock : systemClock_,
                options_.recorder != nullptr ? *options_.recorder : makeOwnRecorder(),
                chooseAudioSink(),
                selector_,
                controls_} {
  if (!options_.restartRandom) options_.restartRandom = defaultRestartRandom;
  // Each slot's picture path gets that slot's own decoder and snapshot, while layout_ and canvas_
  // are shared by all slots.
  for (int i = 0; i < kSlotCount; ++i) {
    channels_[i] = std::make_unique<DeviceChannel>(kSlots[i]);
    media::ChannelMedia& media = channels_[i]->media();
    pictures_[i] =
        std::make_unique<media::PicturePath>(kSlots[i].slot, media.decoder, layout_, canvas_, media.snapshot);
    pictures_[i]->setStageProbe(options_.pictureStages);
  }
}

// Constructor: the audio sink the audio threads play into (the player's streams exist from here on).
media::AudioSink& Player::chooseAudioSink() {
  // A sink given in the options wins over a sound output. Only the path that builds an AudioPlayer
  // sets audioPlayer_, which is why initialize and shutdown test it for null.
  if (options_.audio != nullptr) return *options_.audio;
  if (options_.soundOutput == nullptr) return silentAudio_;
  Clock& clock = options_.clock != nullptr ? *options_.clock : systemClock_;
  audioPlayer_ = std::make_unique<media::AudioPlayer>(*options_.soundOutput, audioMessages_, clock);
  slotAudio_ = std::make_unique<media::SlotAudioSink>(clock, *audioPlayer_);
  return *slotAudio_;
}

void Player::AudioMessageBoxes::audioMessage(const std::string& text) {
  port_.showMessageBox(text, media::kAudioMessageCaption);
}

Player::~Player() { shutdown(); }

record::Recorder& Player::makeOwnRecorder() {
  recordingPort_ = std::make_unique<WindowRecordingPort>(port_, controls_, options_.settings);
  ownRecorder_ =
      std::make_unique<record::RecordingControl>(*recordingPort_, wallClock_, options_.recordingDebugOut);
  return *ownRecorder_;
}

int32_t Player::initialize(const std::optional<std::string>& initString) {
  int32_t result = 0;
  // Without an init string the caller has set up the transport and keeps it. A failed
  // initialisation is shown and returned, yet the slots and timers are still set up.
  if (initString) {
    result = P2P_Initialize(initString->c_str());
    ownsTransport_ = result >= 0;
    if (result < 0) showStatusBarMessage("P2P_Initialize Error(" + std::to_string(result) + ").");
  }
  for (auto& ch : channels_) {
    showStatus(*ch, "Press start button to run.");
    controls_.change(ch->slot(), [](SlotControls& c) { c.snapshotEnabled = c.recordEnabled = false; });
    ch->media().decoder.open();
  }
  port_.setPanTiltEnabled(false);
  // Run once by hand so that the first refresh does not wait a whole clock period.
  onClockTick();
  port_.armTimer(kClockTimer, kClockPeriodMs);
  port_.armTimer(kIdleRepaintTimer, kIdleRepaintPeriodMs);
  // Opened once at start-up in the format ADPCM decodes to; without a device the viewer runs on.
  if (audioPlayer_) audioPlayer_->open(8000.0, 16, 1);
  return result;
}

void Player::shutdown() {
  // An explicit shutdown is followed by the destructor's call, which must find nothing left to do.
  if (shutDown_) return;
  shutDown_ = true;
  port_.killTimer(kClockTimer);
  port_.killTimer(kStatusMessageTimer);
  port_.killTimer(kIdleRepaintTimer);
  for (auto& ch : channels_) {
    if (ch->takeStatusTimer()) port_.killTimer(slotTimer(TimerKind::SlotStatus, ch->slot()));
  }
  // Connection and stop procedures still running are told to end and awaited, so none of them
  // opens a session after the sessions are closed or touches the channels after they are gone.
  for (auto& ch : channels_) ch->cancellation().cancel();
  // Every channel was cancelled before the first join, so the procedures wind down side by side
  // and the waits do not add up.
  for (auto& ch : channels_) {
    ch->joinProcedureThreads();
    // A restart must not fire into a core that is gone; the ends they posted are not awaited.
    apply(*ch, {SlotEventKind::ShutDown});
  }
  // Only now: a procedure that was past its login could still have resumed a recording.
  for (auto& ch : channels_) services_.recorder.stopRecording(ch->slot());
  for (auto& ch : channels_) closeSession(ch->slot());
  // The transport goes only after the sessions that use it are closed, and only if initialize
  // brought it up here.
  if (ownsTransport_) {
    P2P_DeInitialize();
    ownsTransport_ = false;
  }
  if (audioPlayer_) audioPlayer_->close();
  for (auto& ch : channels_) ch->media().videoQueue.clear();
  for (auto& ch : channels_) ch->media().audioQueue.clear();
}

void Player::snapshot(int slot) {
  const std::string folder = options_.settings.readSaveFilePath(slot);
  // This leaves a request with the snapshot object that the slot's picture path was built with.
  // The folder is read anew each time, so a changed setting applies to the next snapshot.
  channel(slot).media().snapshot.request(folder);
}

void Player::snapshotAll() {
  for (auto& ch : channels_) {
    if (ch->running()) snapshot(ch->slot());
  }
}

void Player::videoAreaDoubleClicked(int x, int y) {
  if (layout_.singleView()) {
    layout_.leaveSingleView();
    return;
  }
  // Clicks within 15 pixels of either centre line choose no slot. On a 640x480 canvas left means x
  // < 305 and bottom means y > 255, so (100, 400) picks slot 3 while (320, 100) picks none.
  constexpr int kBand = 15;
  const int halfW = canvas_.width() / 2;
  const int halfH = canvas_.height() / 2;
  const bool left = x<halfW - kBand, right = x> halfW + kBand;
  const bool top = y<halfH - kBand, bottom = y> halfH + kBand;
  int slot = 0;
  if (left && top) slot = 1;
  if (right && top) slot = 2;
  if (left && bottom) slot = 3;
  if (right && bottom) slot = 4;
  if (slot != 0 && channel(slot).running()) layout_.enterSingleView(slot);
}

void Player::onIdleRepaintTick() {
  int running = 0;
  for (auto& ch : channels_) running += ch->running() ? 1 : 0;
  if (layout_.onIdleTick(running)) canvas_.putIdlePicture();
}

void Player::setSelectorText(const std::string& text) { selector_.set(text); }

int Player::deviceChosen(const std::string& text) {
  const int slot = slotNamed(text);
  // Text that names no slot leaves the selector and the pan/tilt control as they were.
  if (slot == 0) return 0;
  selector_.set(text);
  DeviceChannel& ch = channel(slot);
  const auto identity = ch.identity();
  port_.setPanTiltEnabled(ch.running() && identityHasPanTilt(identity.data(), kIdentitySize));
  return slot;
}

void Player::showStatusBarMessage(const std::string& text) {
  // The message is shown by way of a 1 ms timer, not directly. The text must be stored before the
  // timer is armed, or the tick could find the older one; a second message before the tick
  // replaces the first.
  port_.killTimer(kStatusMessageTimer);
  {
    std::lock_guard lock(statusMessageLock_);
    pendingStatusMessage_ = text;
  }
  port_.armTimer(kStatusMessageTimer, 1);
}

void Player::showStatus(DeviceChannel& ch, const std::string& text) {
  port_.setSlotText(ch.slot(), SlotText::Status, text);
}

}  // namespace voxa::app
