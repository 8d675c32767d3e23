/*
 * Turns viewer commands into message packets and passes them to sendPacket, whose result comes
 * back unchanged. Plain commands take their payload length from kCommands, while pan/tilt commands
 * fill in the first two bytes themselves.
 */
#include "protocol/commands.h"

#include "p2p/p2p_api.h"
#include "protocol/packet.h"

namespace voxa::protocol {

const CommandSpec* findCommand(uint16_t code) {
  for (const CommandSpec& command : kCommands) {
    if (command.code == code) return &command;
  }
  return nullptr;
}

int32_t sendCommand(int32_t session, const uint8_t* sessionKey, CommandCode code) {
  const CommandSpec* command = findCommand(code);
  if (command == nullptr) return P2P_ERROR_INVALID_PARAMETER;
  // Eight bytes cover the longest payload in kCommands.
  const std::array<uint8_t, 8> payload{};
  // A zero length, as for CMD_START_FINAL, goes with a null payload.
  return sendPacket(session, sessionKey, command->code, command->payloadLength ? payload.data() : nullptr,
                    command->payloadLength, PKT_MESSAGE);
}

int32_t sendPtz(int32_t session, const uint8_t* sessionKey, PtzAction action, uint8_t parameter) {
  // The six trailing zeros bring the payload to the 8 bytes kCommands lists.
  const std::array<uint8_t, 8> payload = {action, parameter, 0, 0, 0, 0, 0, 0};
  return sendPacket(session, sessionKey, CMD_PTZ, payload.data(), payload.size(), PKT_MESSAGE);
}

int32_t sendPtz(int32_t session, const uint8_t* sessionKey, PtzCommand command) {
  return sendPtz(session, sessionKey, command.action, command.parameter);
}

}  // namespace voxa::protocol
