// Events that worker threads post, and the window timers' ticks.
#include <cstdio>
#include <ctime>

#include "app/player.h"
#include "p2p/p2p_api.h"

namespace voxa::app {

namespace {

// The message box text for a relay stop spells this number out as 600, so the two must change
// together.
constexpr int kRelayLimitSeconds = 600;
constexpr int kRestartBaseMs = 5000;
constexpr int kRestartSpreadMs = 5000;
constexpr uint32_t kNoSignalTicks = 2;

// A remote close or a timeout allows a restart; every other result leaves the slot without one.
bool restartsAfter(int32_t detail) {
  return detail == P2P_ERROR_SESSION_CLOSED_REMOTE || detail == P2P_ERROR_SESSION_CLOSED_TIMEOUT;
}

std::string localClockText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string statisticsText(int32_t statusN, uint32_t frames, float kbps) {
  // Halving gives frames per second if the status tick comes every two seconds, so the factor must
  // follow the timer's period: 50 frames in a tick print as 25.00.
  const auto fps = static_cast<float>(frames * 0.5);
  char text[96];
  std::snprintf(text, sizeof text, "N:%d, FPS:%.02f, %0.2fkbps", statusN, static_cast<double>(fps),
                static_cast<double>(kbps));
  return text;
}

}  // namespace

void Player::onChannelEvent(ChannelEvent event) {
  // Events still queued when the player shuts down are dropped here, so none can start a thread
  // after that. Slots count from 1.
  if (shutDown_ || event.slot < 1 || event.slot > kSlotCount) return;
  DeviceChannel& ch = channel(event.slot);
  switch (event.kind) {
    case ChannelEventKind::RelayLimit:
      // The stop is requested before the box appears, so it does not depend on when the user
      // closes the box.
      stopChannel(event.slot);
      port_.showMessageBox("Relay mode can only run 600 seconds.", "Tips");
      break;
    case ChannelEventKind::SessionEnded:
      apply(ch, {.kind = SlotEventKind::SessionLost, .restarts = restartsAfter(event.result)});
      break;
    case ChannelEventKind::OverlongControl:
      apply(ch, {.kind = SlotEventKind::SessionLost, .restarts = false});
      break;
    case ChannelEventKind::ConnectionEnded:
      // Both flags were taken on the connection thread as its procedure ended; the workers may
      // have stopped since.
      apply(ch, {.kind = SlotEventKind::ConnectionEnded,
                 .streaming = event.streaming,
                 .workersRunning = event.workersRunning});
      break;
    case ChannelEventKind::StopEnded:
      apply(ch, {SlotEventKind::StopEnded});
      break;
  }
}

void Player::closeAfterLoss(DeviceChannel& ch) {
  // This must be asked before stopRecording ends the recording. The flag is only set here, never
  // cleared, so a wish to resume left by an earlier loss survives a second loss;
  // connectionProcedure reads it once the slot streams again.
  if (services_.recorder.isRecording(ch.slot())) ch.setResumeRecording(true);
  services_.recorder.stopRecording(ch.slot());
  closeSession(ch.slot());
  setChannelControls(ch.slot(), ChannelControls::Lost);
}

void Player::armRestart(DeviceChannel& ch) {
  const int r = options_.restartRandom(services_.clock.tickMs());
  // For a non-negative r the delay is 5000 to 9999 ms; r = 12345 gives 5000 + 2345 = 7345 ms.
  port_.armTimer(slotTimer(TimerKind::SlotRestart, ch.slot()), kRestartBaseMs + r % kRestartSpreadMs);
}

void Player::onTimer(WindowTimer timer) {
  if (shutDown_) return;
  const bool forSlot = timer.slot >= 1 && timer.slot <= kSlotCount;
  switch (timer.kind) {
    case TimerKind::Clock:
      onClockTick();
      break;
    case TimerKind::IdleRepaint:
      onIdleRepaintTick();
      break;
    case TimerKind::StatusMessage: {
      // Killed on its first tick, so the pending message is shown once per arming.
      port_.killTimer(kStatusMessageTimer);
      std::string text;
      {
        // The text is copied under the lock and shown after its release, so the port is never
        // called with the lock held.
        std::lock_guard lock(statusMessageLock_);
        text = pendingStatusMessage_;
      }
      port_.setStatusMessage(text);
      break;
    }
    case TimerKind::SlotStatus:
      if (forSlot) onStatusTick(channel(timer.slot));
      break;
    case TimerKind::SlotRotation:
      if (forSlot) services_.recorder.onRotationTimer(timer.slot);
      break;
    case TimerKind::SlotRestart:
      if (forSlot) apply(channel(timer.slot), {SlotEventKind::RestartTick});
      break;
  }
}

void Player::onClockTick() {
  port_.setClockText(localClockText());
  services_.recorder.refreshRecordingTimes();
  // Every slot's relay time is limited alike.
  for (auto& ch : channels_) {
    if (ch->running() && ch->countRelaySecond(kRelayLimitSeconds)) {
      // Posted rather than stopped here, so the stop and its message box run from onChannelEvent
      // and not inside this loop.
      port_.postEvent({ChannelEventKind::RelayLimit, ch->slot()});
    }
  }
}

void Player::onStatusTick(DeviceChannel& ch) {
  const uint32_t newFrames = ch.framesSinceLastTick();
  if (ch.running()) {
    if (newFrames == 0) {
      if (ch.countTickWithoutFrames(kNoSignalTicks)) showStatus(ch, "No video signal");
    } else {
      ch.noteFrames();
      const DeviceChannel::Route route = ch.route();
      const char* how = route.mode != 0 ? "Relay, Server:" : "P2P, Remote:";
      showStatus(ch, std::string("Running...(") + how + remoteText(route) + ")");
    }
  }
  // Written for stopped slots too, whereas their status text stays as the stop or failure left it.
  port_.setSlotText(
      ch.slot(), SlotText::Statistics,
      statisticsText(ch.recording().lastStatusN.load(), newFrames, ch.media().bitrateKbps.load()));
}

}  // namespace voxa::app
