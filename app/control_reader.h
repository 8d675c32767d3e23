// The control channel of a session: login handshake, device messages, end of the session.
#pragma once

#include <cstdint>

#include "app/core_services.h"
#include "app/device_channel.h"

namespace voxa::app {

// Control reader thread of `channel`: reads channel 0 while `running` is set; answers the login,
// stores the device identity, posts the slot's event when the session ends or an over-long
// message is announced.
void runControlReader(DeviceChannel& channel, CoreServices& services);

// Control reader thread: one clear handshake packet (header + payload, `count` bytes).
void onHandshakePacket(DeviceChannel& channel, const uint8_t* packet, int32_t count);

// Control reader thread: one decrypted device message (header + payload, `count` bytes).
void onDeviceMessage(DeviceChannel& channel, CoreServices& services, const uint8_t* packet, int32_t count);

}  // namespace voxa::app
