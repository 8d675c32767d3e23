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

// As long as the login may take: a device that never answers is given up after it.
constexpr uint32_t kAuthenticateWaitMs = 10000;

// Why the security-code check failed, for the status bar.
std::string authenticationFailure(int slot, int32_t result) {
  const std::string device = "Device" + std::to_string(slot) + ": ";
  switch (result) {
    case P2P_ERROR_AUTHENTICATION:
      return device +
             "the security code does not match the device's (or someone in between tampered with the "
             "session).";
    case P2P_ERROR_AUTH_LOCKED:
      return device +
             "the device refuses security codes for a while after too many wrong ones; correct the "
             "code and try again later.";
    case P2P_ERROR_TIME_OUT:
      return device + "the device did not answer the security-code check.";
    default:
      return device + "the session ended during the security-code check (" + std::to_string(result) + ").";
  }
}

}  // namespace

bool Player::connectionProcedure(DeviceChannel& ch) {
  ch.resetStatistics();
  ch.setDid(cutTo(upperCased(options_.settings.readDid(ch.slot())), kDidCapacity));
  if (ch.did().empty()) {
    showStatus(ch, "DID IS NULL");
    return false;
  }
  ch.setPassword(cutTo(options_.settings.readPassword(ch.slot()), kPasswordCapacity));
  if (ch.password().empty()) {
    showStatus(ch, "PASSWORD IS NULL");
    return false;
  }
  if (ch.cancellation().cancelled()) return false;

  if (ch.sessionHandle() < 0) {
    showStatus(ch, "Connecting...");
    const int32_t session = P2P_Connect(ch.did().c_str(), 1, 0);
    if (ch.cancellation().cancelled()) {
      // Stop came while connecting: the new session must not outlive it.
      if (session >= 0) P2P_Close(session);
      return false;
    }
    ch.link().sessionHandle.store(session);
    if (session < 0) {
      showStatus(ch, "Failed...(" + std::to_string(session) + "), Press stop button.");
      return false;
    }
  }
  const int32_t session = ch.sessionHandle();
  // Both ends prove the code before the login, and the session moves to a key the server never had.
  const int32_t proven = P2P_Authenticate(session, ch.password().data(),
                                          static_cast<int32_t>(ch.password().size()), kAuthenticateWaitMs);
  if (proven != 0) {
    const bool stopped = ch.cancellation().cancelled();
    closeSession(ch.slot());
    if (!stopped) {
      showStatus(ch, "Failed to connect(Wrong password).");
      showStatusBarMessage(authenticationFailure(ch.slot(), proven));
    }
    return false;
  }
  controls_.change(ch.slot(), [](SlotControls& c) { c.startEnabled = false; });

  P2P_SessionInfo info{};
  const int32_t checked = P2P_Check(session, &info);
  if (checked != 0) {
    showStatus(ch, "Failed to check session.(" + std::to_string(checked) + ")");
    return false;
  }
  const DeviceChannel::Route route = routeFromSessionInfo(info);
  const uint8_t mode = route.mode;
  ch.setRoute(route);
  showStatus(ch, std::string("Session Ready...(") + modeText(mode) + ")");
  ch.beginRelayCount(mode == P2P_MODE_RELAY);
  showStatus(ch, "Stream Data Ready...");

  if (!startWorkers(ch, session)) return false;
  const auto key = ch.link().copyKey();
  if (protocol::sendCommand(session, key.data(), protocol::CMD_START) <= 0) return false;
  showStatus(ch, std::string("Running...(") + modeText(mode) + ", Remote:" + remoteText(route) + ")");
  const WindowTimer statusTimer = slotTimer(TimerKind::SlotStatus, ch.slot());
  if (ch.statusTimerArmed()) port_.killTimer(statusTimer);
  port_.armTimer(statusTimer, kStatusPeriodMs);
  ch.setStatusTimerArmed();
  setChannelControls(ch.slot(), ChannelControls::Streaming);
  // A Stop or shutdown that came meanwhile would never close a recording started now.
  if (ch.resumeRecording() && !ch.cancellation().cancelled()) services_.recorder.recordCommand(ch.slot());
  protocol::sendCommand(session, key.data(), protocol::CMD_START_FINAL);
  return true;
}

}  // namespace voxa::app
