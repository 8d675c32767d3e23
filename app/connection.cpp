// The connection procedure a slot's connection thread runs after Start.
#include <algorithm>
#include <cctype>

#include "app/player.h"
#include "p2p/p2p_api.h"
#include "protocol/commands.h"
#include "settings/settings_store.h"

namespace voxa::app {

namespace {

std::string upperCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::string cutTo(std::string text, int capacity) {
  if (static_cast<int>(text.size()) > capacity) text.resize(capacity);
  return text;
}

const char* modeText(uint8_t mode) { return mode != 0 ? "RLY" : "P2P"; }

}  // namespace

bool Player::connectionProcedure(DeviceChannel& ch) {
  resetStatistics(ch);
  ch.did = cutTo(upperCased(options_.settings.readDid(ch.slot)), kDidCapacity);
  if (ch.did.empty()) {
    showStatus(ch, "DID IS NULL");
    return false;
  }
  ch.password = cutTo(options_.settings.readPassword(ch.slot), kPasswordCapacity);
  if (ch.password.empty()) {
    showStatus(ch, "PASSWORD IS NULL");
    return false;
  }
  if (ch.cancellation.cancelled()) return false;

  if (ch.link.sessionHandle.load() < 0) {
    showStatus(ch, "Connecting...");
    const int32_t session = P2P_Connect(ch.did.c_str(), 1, 0);
    if (ch.cancellation.cancelled()) {
      // Stop came while connecting: the new session must not outlive it.
      if (session >= 0) P2P_Close(session);
      return false;
    }
    ch.link.sessionHandle.store(session);
    if (session < 0) {
      showStatus(ch, "Failed...(" + std::to_string(session) + "), Press stop button.");
      return false;
    }
  }
  const int32_t session = ch.link.sessionHandle.load();
  controls_.change(ch.slot, [](SlotControls& c) { c.startEnabled = false; });

  P2P_SessionInfo info{};
  const int32_t checked = P2P_Check(session, &info);
  if (checked != 0) {
    showStatus(ch, "Failed to check session.(" + std::to_string(checked) + ")");
    return false;
  }
  const uint8_t mode = P2P_Info_Mode(&info);
  const uint32_t remoteIp = P2P_Info_RemoteIp(&info);
  const uint16_t remotePort = P2P_Info_RemotePort(&info);
  ch.mode.store(mode);
  ch.remoteIp.store(remoteIp);
  ch.remotePort.store(remotePort);
  showStatus(ch, std::string("Session Ready...(") + modeText(mode) + ")");
  ch.relaySeconds.store(mode == P2P_MODE_RELAY ? 0 : -1);
  showStatus(ch, "Stream Data Ready...");

  if (!startWorkers(ch, session)) return false;
  const auto key = ch.link.copyKey();
  if (protocol::sendCommand(session, key.data(), protocol::CMD_START) <= 0) return false;
  showStatus(ch, std::string("Running...(") + modeText(mode) + ", Remote:" + dottedAddress(remoteIp) + ":" +
                     std::to_string(remotePort) + ")");
  const WindowTimer statusTimer = slotTimer(TimerKind::SlotStatus, ch.slot);
  if (ch.statusTimerArmed.load()) port_.killTimer(statusTimer);
  port_.armTimer(statusTimer, kStatusPeriodMs);
  ch.statusTimerArmed.store(true);
  setChannelControls(ch.slot, ChannelControls::Streaming);
  // A Stop or shutdown that came meanwhile would never close a recording started now.
  if (ch.resumeRecording.load() && !ch.cancellation.cancelled()) services_.recorder.recordCommand(ch.slot);
  protocol::sendCommand(session, key.data(), protocol::CMD_START_FINAL);
  return true;
}

}  // namespace voxa::app
