// The codes the viewer and a device exchange, and the commands the viewer sends after the login.
#pragma once

#include <array>
#include <cstdint>

namespace voxa::protocol {

// Handshake steps (PKT_HANDSHAKE, clear).
enum HandshakeCode : uint16_t {
  HS_CHALLENGE = 1,
  HS_RESPONSE = 2,
  HS_SESSION_KEY = 3,
  HS_REFUSED = 4,
};
constexpr int kHandshakeBlockSize = 16;

// Device messages (PKT_MESSAGE from the device).
enum DeviceMessageCode : uint16_t {
  MSG_DEVICE_INFO = 6,
};
constexpr int kDeviceInfoMinPayload = 56;
constexpr int kDeviceIdentitySize = 16;

// Commands (PKT_MESSAGE from the viewer).
enum CommandCode : uint16_t {
  CMD_START = 1,
  CMD_STOP = 2,
  CMD_STOP_FIRST = 4,
  CMD_POST_LOGIN = 5,
  CMD_PTZ = 9,
  CMD_START_FINAL = 17,
};

enum PtzAction : uint8_t {
  PTZ_UP = 1,
  PTZ_DOWN = 2,
  PTZ_LEFT = 3,
  PTZ_RIGHT = 4,
  PTZ_GOTO_PRESET = 12,
  PTZ_SET_PRESET = 13,
};

struct CommandSpec {
  CommandCode code;
  uint8_t payloadLength;  // all-zero payload of this many bytes (CMD_PTZ sets bytes 0 and 1)
  const char* name;
};

constexpr std::array<CommandSpec, 6> kCommands = {{
    {CMD_POST_LOGIN, 4, "CMD_POST_LOGIN"},
    {CMD_START, 8, "CMD_START"},
    {CMD_START_FINAL, 0, "CMD_START_FINAL"},
    {CMD_PTZ, 8, "CMD_PTZ"},
    {CMD_STOP_FIRST, 8, "CMD_STOP_FIRST"},
    {CMD_STOP, 8, "CMD_STOP"},
}};

// Looks a command up in kCommands; null for a code that is not a command.
const CommandSpec* findCommand(uint16_t code);

// Pan/tilt by meaning: a one-step move, or one of the device's presets recalled or stored.
enum class PanTiltDirection { Up, Down, Left, Right };
enum class PresetUse { GoTo, Set };
constexpr int kPanTiltPresets = 3;  // presets 1..3

// The action and parameter a CMD_PTZ carries.
struct PtzCommand {
  PtzAction action;
  uint8_t parameter;
  bool operator==(const PtzCommand&) const = default;
};

// A move of one step in `direction` (a move's parameter is always 2).
constexpr PtzCommand panTiltMove(PanTiltDirection direction) {
  constexpr uint8_t kStep = 2;
  switch (direction) {
    case PanTiltDirection::Up:
      return {PTZ_UP, kStep};
    case PanTiltDirection::Down:
      return {PTZ_DOWN, kStep};
    case PanTiltDirection::Left:
      return {PTZ_LEFT, kStep};
    case PanTiltDirection::Right:
      return {PTZ_RIGHT, kStep};
  }
  return {PTZ_UP, kStep};
}

// Preset `preset` (1..kPanTiltPresets) recalled or stored; the device numbers presets from 0.
constexpr PtzCommand panTiltPreset(PresetUse use, int preset) {
  return {use == PresetUse::GoTo ? PTZ_GOTO_PRESET : PTZ_SET_PRESET, static_cast<uint8_t>(preset - 1)};
}

// Any thread. Sends command `code` with its all-zero payload (or none) on the session's control
// channel, protected under `sessionKey` (16 bytes). Returns the P2P_Write result; -5 (invalid
// parameter) for a code that is not a command.
int32_t sendCommand(int32_t session, const uint8_t* sessionKey, CommandCode code);

// Any thread. Sends CMD_PTZ with `action` and `parameter`. Returns the P2P_Write result.
int32_t sendPtz(int32_t session, const uint8_t* sessionKey, PtzAction action, uint8_t parameter);
// Any thread. Sends `command` as CMD_PTZ. Returns the P2P_Write result.
int32_t sendPtz(int32_t session, const uint8_t* sessionKey, PtzCommand command);

}  // namespace voxa::protocol
