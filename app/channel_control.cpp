// Start and stop of one slot and of all slots, the start sequence, the stop procedure and the
// closing of a session.
#include <chrono>

#include "app/player.h"
#include "control_reader.h"
#include "media/audio_loop.h"
#include "media/data_reader.h"
#include "p2p/p2p_api.h"
#include "protocol/commands.h"
#include "record/record_loop.h"

namespace voxa::app {

namespace {

constexpr int kStartAllPauseMs = 300;
constexpr std::chrono::milliseconds kLoginWait{10000};
constexpr int kThreadFailurePauseMs = 200;
constexpr int kStopCommandGapMs = 5;
constexpr int kDeferredRestartMs = 500;  // how soon a restart that met a running procedure looks again

// Where a slot's data reader reports: a session end becomes the slot's event, a picture in the
// canvas is told to the window. Lives on the data reader's stack.
class SlotDataReaderPort final : public media::DataReaderPort {
 public:
  SlotDataReaderPort(WindowPort& window, int slot) : window_(window), slot_(slot) {}
  void sessionEnded(int32_t result) override {
    window_.postEvent({ChannelEventKind::SessionEnded, slot_, result});
  }
  void pictureDecoded(int width, int height) override { window_.pictureDrawn(slot_, width, height); }

 private:
  WindowPort& window_;
  const int slot_;
};

}  // namespace

void Player::apply(DeviceChannel& ch, SlotEvent event) {
  SlotState& state = states_[static_cast<size_t>(ch.slot() - 1)];
  const SlotStep step = stepSlot(state, event);
  state = step.next;
  perform(ch, step.actions);
}

void Player::perform(DeviceChannel& ch, SlotActions actions) {
  const WindowTimer restartTimer = slotTimer(TimerKind::SlotRestart, ch.slot());
  if (actions & kCancelProcedure) ch.cancellation().cancel();  // wakes the login wait of a procedure
  if (actions & kKillRestart) port_.killTimer(restartTimer);
  if (actions & kCloseFailedAttempt) closeSession(ch.slot());
  if (actions & kCloseAfterLoss) closeAfterLoss(ch);
  if (actions & kForgetResume) ch.setResumeRecording(false);
  if ((actions & kLaunchStop) && !launchStop(ch)) {
    showStatus(ch, "create stop err");
    apply(ch, {SlotEventKind::StopEnded});
  }
  if ((actions & (kLaunchConnection | kLaunchAutomatic)) && !launchConnection(ch)) {
    ch.link().running.store(false);
    showStatus(ch, "create connect err");
    apply(ch, {SlotEventKind::LaunchFailed});
  }
  if (actions & kArmRestart) armRestart(ch);
  if (actions & kArmDeferredRestart) port_.armTimer(restartTimer, kDeferredRestartMs);
}

bool Player::launchConnection(DeviceChannel& ch) {
  return ch.launchConnectionThread([this, &ch] { connectionThreadBody(ch); });
}

void Player::startChannel(int slot) {
  if (shutDown_) return;  // a thread started now would never be awaited
  DeviceChannel& ch = channel(slot);
  apply(ch, {.kind = SlotEventKind::StartPressed, .workersRunning = ch.running()});
}

void Player::connectionThreadBody(DeviceChannel& ch) {
  const bool streaming = connectionProcedure(ch);
  port_.postEvent({.kind = ChannelEventKind::ConnectionEnded,
                   .slot = ch.slot(),
                   .streaming = streaming,
                   .workersRunning = ch.running()});
}

void Player::stopChannel(int slot) {
  if (shutDown_) return;  // everything is stopped already; a thread started now would never be awaited
  apply(channel(slot), {SlotEventKind::StopPressed});
}

bool Player::launchStop(DeviceChannel& ch) {
  return ch.launchStopThread([this, &ch] { stopThreadBody(ch); });
}

void Player::startAll() {
  for (auto& ch : channels_) {
    if (ch->running()) continue;
    startChannel(ch->slot());
    if (ch->constants().pauseAfterStartAll) services_.clock.sleepMs(kStartAllPauseMs);
  }
}

void Player::stopAll() {
  for (auto& ch : channels_) {
    if (!ch->running()) continue;
    stopChannel(ch->slot());
    if (ch->slot() != kSlotCount) services_.clock.sleepMs(kStartAllPauseMs);
  }
}

void Player::recordChannel(int slot) { services_.recorder.recordCommand(slot); }

void Player::stopRecordChannel(int slot) { services_.recorder.stopRecCommand(slot); }

void Player::recordAll() {
  for (auto& ch : channels_) {
    if (!ch->running()) continue;
    recordChannel(ch->slot());
    if (ch->slot() != kSlotCount) services_.clock.sleepMs(kStartAllPauseMs);
  }
}

void Player::stopRecordAll() {
  for (auto& ch : channels_) {
    if (!ch->running()) continue;
    stopRecordChannel(ch->slot());
    if (ch->slot() != kSlotCount) services_.clock.sleepMs(kStartAllPauseMs);
  }
}

bool Player::startWorkers(DeviceChannel& ch, int32_t session) {
  {
    auto workers = ch.holdWorkers();
    if (workers.anyAlive()) return false;
    // Workers of an earlier session that ended by themselves are reaped before their handles are reused.
    workers.joinAll();
    ch.link().clearKey();
    ch.clearLogin();
    ch.link().running.store(true);
    const auto readData = [this, &ch] {
      SlotDataReaderPort port(port_, ch.slot());
      media::runDataReader(ch.link(), ch.media(), *pictures_[ch.slot() - 1], port, services_.clock);
    };
    if (!workers.spawn(Worker::DataReader, readData)) {
      ch.link().running.store(false);
      return false;
    }
    if (!workers.spawn(Worker::ControlReader, [this, &ch] { runControlReader(ch, services_); })) {
      ch.link().running.store(false);
    }
  }
  if (!ch.running()) {
    services_.clock.sleepMs(kThreadFailurePauseMs);
    return false;
  }
  if (!ch.waitForLogin(kLoginWait)) {
    const bool stopped = ch.cancellation().cancelled();
    closeSession(ch.slot());
    if (!stopped) showStatus(ch, "Failed to connect(Wrong password).");
    return false;
  }
  protocol::sendCommand(session, ch.link().copyKey().data(), protocol::CMD_POST_LOGIN);
  bool created = false;
  {
    auto workers = ch.holdWorkers();
    // The session may have ended meanwhile; then the new workers would start on a closed session.
    if (ch.running()) {
      const auto recordFrames = [this, &ch] {
        record::runRecordingLoop(ch.link().running, ch.media().videoQueue, ch.recording(), services_.recorder,
                                 services_.clock, ch.slot());
      };
      const auto playAudio = [this, &ch] {
        media::runAudioLoop(ch.link().running, ch.media().audioQueue, services_.audio, services_.clock,
                            ch.slot());
      };
      created = workers.spawn(Worker::Recording, recordFrames) && workers.spawn(Worker::Audio, playAudio);
    }
  }
  if (created) return true;
  services_.clock.sleepMs(kThreadFailurePauseMs);
  ch.link().running.store(false);
  return false;
}

void Player::stopThreadBody(DeviceChannel& ch) {
  // A connection procedure of this slot ends first (the cancel has woken its waits), so the
  // session it may have opened is closed below and none outlives the Stop.
  ch.waitForConnectionEnd();
  stopProcedure(ch);
  port_.postEvent({ChannelEventKind::StopEnded, ch.slot()});
}

void Player::stopProcedure(DeviceChannel& ch) {
  const auto showStopped = [this, &ch] {
    controls_.change(ch.slot(), [](SlotControls& c) { c.startEnabled = true; });
    setChannelControls(ch.slot(), ChannelControls::Stopped);
  };
  const auto closeAll = [this, &ch] {
    ch.resetStatistics();
    ch.endRelayCount();
    services_.recorder.stopRecording(ch.slot());
    closeSession(ch.slot());
  };
  if (ch.constants().stopShowsStateFirst) {
    showStopped();
    showStatus(ch, "Press start button to run.");
    closeAll();
    port_.setPanTiltEnabled(false);
  } else {
    closeAll();
    showStopped();
    port_.setPanTiltEnabled(false);
    showStatus(ch, "Press start button to run.");
  }
}

void Player::closeSession(int slot) {
  DeviceChannel& ch = channel(slot);
  layout_.slotStopped(slot);  // single view of this slot ends with its session
  {
    // Serialised: both readers' events, a stop and a failed start may close the same session.
    auto workers = ch.holdWorkers();
    ch.link().running.store(false);
    const int32_t session = ch.sessionHandle();
    if (session >= 0) {
      const auto key = ch.link().copyKey();
      protocol::sendCommand(session, key.data(), protocol::CMD_STOP_FIRST);
      services_.clock.sleepMs(kStopCommandGapMs);
      protocol::sendCommand(session, key.data(), protocol::CMD_STOP);
    }
    workers.joinAll();
    if (session >= 0) {
      P2P_Close(session);
      ch.link().sessionHandle.store(-1);
    }
  }
  port_.sessionClosed(slot);
}

int32_t Player::panTiltClicked(protocol::PtzCommand command) {
  const int slot = slotNamed(selector_.text());
  if (slot == 0) return 0;
  DeviceChannel& ch = channel(slot);
  return protocol::sendPtz(ch.sessionHandle(), ch.link().copyKey().data(), command);
}

void Player::setChannelControls(int slot, ChannelControls state) {
  const bool streaming = state == ChannelControls::Streaming;
  controls_.change(slot, [streaming](SlotControls& c) {
    c.snapshotEnabled = c.recordEnabled = streaming;
    if (!streaming) c.recording = false;
  });
}

}  // namespace voxa::app
