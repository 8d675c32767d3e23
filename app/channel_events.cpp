// Events that worker threads post, and the window timers' ticks.
#include <cstdio>
#include <ctime>

#include "app/player.h"
#include "p2p/p2p_api.h"

namespace voxa::app {

namespace {

constexpr int kRelayLimitSeconds = 600;
constexpr int kRestartBaseMs = 5000;
constexpr int kRestartSpreadMs = 5000;
constexpr uint32_t kNoSignalTicks = 2;
constexpr int kDeferredRestartMs = 500;  // how soon a restart that met a running procedure looks again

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
  const auto fps = static_cast<float>(frames * 0.5);
  char text[96];
  std::snprintf(text, sizeof text, "N:%d, FPS:%.02f, %0.2fkbps", statusN, static_cast<double>(fps),
                static_cast<double>(kbps));
  return text;
}

}  // namespace

void Player::onChannelEvent(ChannelEvent event) {
  if (shutDown_) return;
  if (event.code == kEventRelayLimit) {
    const int slot = event.detail + 1;
    if (slot < 1 || slot > kSlotCount) return;
    stopChannel(slot);
    port_.showMessageBox("Relay mode can only run 600 seconds.", "Tips");
    return;
  }
  if (const int slot = slotOfEventCode(event.code))
    handleSessionEnded(channel(slot), event.code, event.detail);
}

void Player::handleSessionEnded(DeviceChannel& ch, int code, int32_t detail) {
  if (services_.recorder.isRecording(ch.slot)) ch.resumeRecording.store(true);
  services_.recorder.stopRecording(ch.slot);
  closeSession(ch.slot);
  setChannelControls(ch.slot, ChannelControls::Lost);
  // A loss reported after the user's Stop must not bring the slot back.
  if (!ch.reconnectTimerArmed.load() && code == ch.constants.sessionEndedCode && restartsAfter(detail) &&
      !ch.cancellation.cancelled()) {
    armRestart(ch, ch.stopGeneration.load());
  }
}

void Player::armRestart(DeviceChannel& ch, uint32_t generation) {
  const int r = options_.restartRandom(services_.clock.tickMs());
  ch.restartGeneration.store(generation);
  ch.reconnectTimerArmed.store(true);
  port_.armTimer(ch.constants.reconnectTimer, kRestartBaseMs + r % kRestartSpreadMs);
}

void Player::onTimer(int timerId) {
  if (shutDown_) return;
  if (timerId == kTimerClock) {
    onClockTick();
  } else if (timerId == kTimerIdleRepaint) {
    onIdleRepaintTick();
  } else if (timerId == kTimerStatusMessage) {
    port_.killTimer(kTimerStatusMessage);
    std::string text;
    {
      std::lock_guard lock(statusMessageLock_);
      text = pendingStatusMessage_;
    }
    port_.setStatusBarText(kPaneMessage, text);
  } else if (const int slot = slotOfTimer(timerId, &SlotConstants::statusTimer)) {
    onStatusTick(channel(slot));
  } else if (const int slot = slotOfTimer(timerId, &SlotConstants::rotationTimer)) {
    services_.recorder.onRotationTimer(slot);
  } else if (const int slot = slotOfTimer(timerId, &SlotConstants::reconnectTimer)) {
    onReconnectTick(channel(slot));
  }
}

void Player::onClockTick() {
  port_.setStatusBarText(kPaneClock, localClockText());
  services_.recorder.refreshRecordingTimes();
  // Every slot's relay time is limited alike.
  for (auto& ch : channels_) {
    if (!ch->link.running.load() || ch->relaySeconds.load() < 0) continue;
    if (ch->relaySeconds.fetch_add(1) + 1 >= kRelayLimitSeconds) {
      ch->relaySeconds.store(-1);
      port_.postEvent({kEventRelayLimit, ch->slot - 1});
    }
  }
}

void Player::onStatusTick(DeviceChannel& ch) {
  const uint32_t frames = ch.recording.videoFrameCount.load();
  const uint32_t newFrames = frames - ch.framesAtLastTick.load();
  if (ch.link.running.load()) {
    if (newFrames == 0) {
      if (ch.noSignalTicks.fetch_add(1) + 1 >= kNoSignalTicks) {
        ch.noSignalTicks.store(0);
        showStatus(ch, "No video signal");
      }
    } else {
      ch.noSignalTicks.store(0);
      const char* how = ch.mode.load() != 0 ? "Relay, Server:" : "P2P, Remote:";
      showStatus(ch, std::string("Running...(") + how + dottedAddress(ch.remoteIp.load()) + ":" +
                         std::to_string(ch.remotePort.load()) + ")");
    }
  }
  port_.setText(ch.constants.statisticsBox,
                statisticsText(ch.recording.lastStatusN.load(), newFrames, ch.media.bitrateKbps.load()));
  ch.framesAtLastTick.store(frames);
}

void Player::onReconnectTick(DeviceChannel& ch) {
  port_.killTimer(ch.constants.reconnectTimer);
  ch.reconnectTimerArmed.store(false);
  if (ch.restartGeneration.load() != ch.stopGeneration.load()) return;  // a Stop came after it was armed
  // A slot the user started again meanwhile is left alone.
  if (ch.link.running.load()) return;
  if (ch.connecting.load() || ch.stopping.load()) {
    // The procedure under way may fail: the restart waits for its end instead of being lost.
    ch.reconnectTimerArmed.store(true);
    port_.armTimer(ch.constants.reconnectTimer, kDeferredRestartMs);
    return;
  }
  launchConnection(ch, true);
}

}  // namespace voxa::app
