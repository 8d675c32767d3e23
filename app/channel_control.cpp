// Start and stop of one slot and of all slots, the start sequence, the stop procedure and the
// closing of a session.
#include <chrono>
#include <system_error>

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

// Starts `body` on a new thread recorded in `worker`, which clears the worker's alive mark when
// the body returns and then wakes the waits of `ended` (when given); false when the thread cannot
// be created.
template <typename Body>
bool spawnWorker(WorkerThread& worker, Body body, Cancellation* ended = nullptr) {
  worker.alive.store(true);
  try {
    worker.thread = std::thread([&worker, ended, body = std::move(body)]() mutable {
      body();
      worker.alive.store(false);
      if (ended != nullptr) ended->notify();
    });
    return true;
  } catch (const std::system_error&) {
    worker.alive.store(false);
    return false;
  }
}

void joinWorker(WorkerThread& worker) {
  if (worker.thread.joinable()) worker.thread.join();
}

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

bool anyWorkerAlive(const DeviceChannel& ch) {
  return ch.dataReader.alive.load() || ch.controlReader.alive.load() || ch.recordingThread.alive.load() ||
         ch.audioThread.alive.load();
}

}  // namespace

void Player::apply(DeviceChannel& ch, SlotEvent event) {
  SlotState& state = states_[static_cast<size_t>(ch.slot - 1)];
  const SlotStep step = stepSlot(state, event);
  state = step.next;
  perform(ch, step.actions);
}

void Player::perform(DeviceChannel& ch, SlotActions actions) {
  const WindowTimer restartTimer = slotTimer(TimerKind::SlotRestart, ch.slot);
  if (actions & kCancelProcedure) ch.cancellation.cancel();  // wakes the login wait of a procedure
  if (actions & kKillRestart) port_.killTimer(restartTimer);
  if (actions & kCloseFailedAttempt) closeSession(ch.slot);
  if (actions & kCloseAfterLoss) closeAfterLoss(ch);
  if (actions & kForgetResume) ch.resumeRecording.store(false);
  if ((actions & kLaunchStop) && !launchStop(ch)) {
    showStatus(ch, "create stop err");
    apply(ch, {SlotEventKind::StopEnded});
  }
  if ((actions & (kLaunchConnection | kLaunchAutomatic)) && !launchConnection(ch)) {
    ch.link.running.store(false);
    showStatus(ch, "create connect err");
    apply(ch, {SlotEventKind::LaunchFailed});
  }
  if (actions & kArmRestart) armRestart(ch);
  if (actions & kArmDeferredRestart) port_.armTimer(restartTimer, kDeferredRestartMs);
}

bool Player::launchConnection(DeviceChannel& ch) {
  if (ch.connectionThread.joinable()) ch.connectionThread.join();  // its end was handled: it is done
  ch.cancellation.reset();
  ch.connectionThreadAlive.store(true);
  try {
    ch.connectionThread = std::thread([this, &ch] { connectionThreadBody(ch); });
    return true;
  } catch (const std::system_error&) {
    ch.connectionThreadAlive.store(false);
    ch.cancellation.notify();
    return false;
  }
}

void Player::startChannel(int slot) {
  // A streaming slot has nothing to start (its Start button is disabled anyway).
  if (channel(slot).link.running.load()) return;
  apply(channel(slot), {SlotEventKind::StartPressed});
}

void Player::connectionThreadBody(DeviceChannel& ch) {
  const bool streaming = connectionProcedure(ch);
  port_.postEvent({.kind = ChannelEventKind::ConnectionEnded,
                   .slot = ch.slot,
                   .streaming = streaming,
                   .workersRunning = ch.link.running.load()});
  ch.connectionThreadAlive.store(false);
  ch.cancellation.notify();  // a stop procedure may wait for this end
}

void Player::stopChannel(int slot) { apply(channel(slot), {SlotEventKind::StopPressed}); }

bool Player::launchStop(DeviceChannel& ch) {
  if (ch.stopThread.joinable()) ch.stopThread.join();  // its end was handled: it is done
  try {
    ch.stopThread = std::thread([this, &ch] { stopThreadBody(ch); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void Player::startAll() {
  for (auto& ch : channels_) {
    if (ch->link.running.load()) continue;
    startChannel(ch->slot);
    if (ch->constants.pauseAfterStartAll) services_.clock.sleepMs(kStartAllPauseMs);
  }
}

void Player::stopAll() {
  for (auto& ch : channels_) {
    if (!ch->link.running.load()) continue;
    stopChannel(ch->slot);
    if (ch->slot != kSlotCount) services_.clock.sleepMs(kStartAllPauseMs);
  }
}

void Player::recordChannel(int slot) { services_.recorder.recordCommand(slot); }

void Player::stopRecordChannel(int slot) { services_.recorder.stopRecCommand(slot); }

void Player::recordAll() {
  for (auto& ch : channels_) {
    if (!ch->link.running.load()) continue;
    recordChannel(ch->slot);
    if (ch->slot != kSlotCount) services_.clock.sleepMs(kStartAllPauseMs);
  }
}

void Player::stopRecordAll() {
  for (auto& ch : channels_) {
    if (!ch->link.running.load()) continue;
    stopRecordChannel(ch->slot);
    if (ch->slot != kSlotCount) services_.clock.sleepMs(kStartAllPauseMs);
  }
}

bool Player::startWorkers(DeviceChannel& ch, int32_t session) {
  {
    std::lock_guard lock(ch.workerLock);
    if (anyWorkerAlive(ch)) return false;
    // Workers of an earlier session that ended by themselves are reaped before their handles are reused.
    for (WorkerThread* w : {&ch.dataReader, &ch.controlReader, &ch.recordingThread, &ch.audioThread})
      joinWorker(*w);
    ch.link.clearKey();
    ch.loginOk.store(false);
    ch.handshakeDone.store(false);
    ch.link.running.store(true);
    const auto readData = [this, &ch] {
      SlotDataReaderPort port(port_, ch.slot);
      media::runDataReader(ch.link, ch.media, *pictures_[ch.slot - 1], port, services_.clock);
    };
    if (!spawnWorker(ch.dataReader, readData)) {
      ch.link.running.store(false);
      return false;
    }
    // The login wait ends early when the control reader ends with the session.
    if (!spawnWorker(
            ch.controlReader, [this, &ch] { runControlReader(ch, services_); }, &ch.cancellation)) {
      ch.link.running.store(false);
    }
  }
  if (!ch.link.running.load()) {
    services_.clock.sleepMs(kThreadFailurePauseMs);
    return false;
  }
  if (!waitForLogin(ch)) {
    const bool stopped = ch.cancellation.cancelled();
    closeSession(ch.slot);
    if (!stopped) showStatus(ch, "Failed to connect(Wrong password).");
    return false;
  }
  protocol::sendCommand(session, ch.link.copyKey().data(), protocol::CMD_POST_LOGIN);
  bool created = false;
  {
    std::lock_guard lock(ch.workerLock);
    // The session may have ended meanwhile; then the new workers would start on a closed session.
    if (ch.link.running.load()) {
      const auto recordFrames = [this, &ch] {
        record::runRecordingLoop(ch.link.running, ch.media.videoQueue, ch.recording, services_.recorder,
                                 services_.clock, ch.slot);
      };
      const auto playAudio = [this, &ch] {
        media::runAudioLoop(ch.link.running, ch.media.audioQueue, services_.audio, services_.clock, ch.slot);
      };
      created = spawnWorker(ch.recordingThread, recordFrames) && spawnWorker(ch.audioThread, playAudio);
    }
  }
  if (created) return true;
  services_.clock.sleepMs(kThreadFailurePauseMs);
  ch.link.running.store(false);
  return false;
}

bool Player::waitForLogin(DeviceChannel& ch) {
  // The control reader ends with the session: no answer can come after that.
  ch.cancellation.waitFor([&ch] { return ch.handshakeDone.load() || !ch.controlReader.alive.load(); },
                          kLoginWait);
  return ch.loginOk.load() && !ch.cancellation.cancelled();
}

void Player::stopThreadBody(DeviceChannel& ch) {
  // A connection procedure of this slot ends first (the cancel has woken its waits), so the
  // session it may have opened is closed below and none outlives the Stop.
  ch.cancellation.waitUntil([&ch] { return !ch.connectionThreadAlive.load(); });
  stopProcedure(ch);
  port_.postEvent({ChannelEventKind::StopEnded, ch.slot});
}

void Player::stopProcedure(DeviceChannel& ch) {
  const auto showStopped = [this, &ch] {
    controls_.change(ch.slot, [](SlotControls& c) { c.startEnabled = true; });
    setChannelControls(ch.slot, ChannelControls::Stopped);
  };
  const auto closeAll = [this, &ch] {
    resetStatistics(ch);
    ch.relaySeconds.store(-1);
    services_.recorder.stopRecording(ch.slot);
    closeSession(ch.slot);
  };
  if (ch.constants.stopShowsStateFirst) {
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
    std::lock_guard lock(ch.workerLock);
    ch.link.running.store(false);
    const int32_t session = ch.link.sessionHandle.load();
    if (session >= 0) {
      const auto key = ch.link.copyKey();
      protocol::sendCommand(session, key.data(), protocol::CMD_STOP_FIRST);
      services_.clock.sleepMs(kStopCommandGapMs);
      protocol::sendCommand(session, key.data(), protocol::CMD_STOP);
    }
    for (WorkerThread* w : {&ch.dataReader, &ch.controlReader, &ch.recordingThread, &ch.audioThread}) {
      joinWorker(*w);
    }
    if (session >= 0) {
      P2P_Close(session);
      ch.link.sessionHandle.store(-1);
    }
  }
  port_.sessionClosed(slot);
}

int32_t Player::panTiltClicked(protocol::PtzCommand command) {
  const int slot = slotNamed(selector_.text());
  if (slot == 0) return 0;
  DeviceChannel& ch = channel(slot);
  return protocol::sendPtz(ch.link.sessionHandle.load(), ch.link.copyKey().data(), command);
}

void Player::setChannelControls(int slot, ChannelControls state) {
  const bool streaming = state == ChannelControls::Streaming;
  controls_.change(slot, [streaming](SlotControls& c) {
    c.snapshotEnabled = c.recordEnabled = streaming;
    if (!streaming) c.recording = false;
  });
}

}  // namespace voxa::app
