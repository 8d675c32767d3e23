// Packets as the device builds them: handshake and message packets for the control channel and
// media packets (media header layout) for the data channel, each as one buffer to write whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace voxa::device {

struct MediaFields {
  uint16_t codecId = 0;
  uint8_t statusN = 0;
  uint8_t frameKind = 0;  // 0 marks a key frame
  uint32_t timestampMs = 0;
};

// Any thread. Prefix, media header (AES-128 under `key`, 16 bytes) and the payload XORed with
// `scrambleByte`, for PKT_VIDEO or PKT_AUDIO.
std::vector<uint8_t> buildMediaPacket(uint8_t type, const MediaFields& fields, const uint8_t* payload,
                                      size_t size, const uint8_t* key, uint8_t scrambleByte);

// Any thread. Prefix, message header and payload. PKT_HANDSHAKE goes in the clear; PKT_MESSAGE has
// its header encrypted under `key` and its payload XORed with `scrambleByte` (0 in the header when
// there is no payload). `size` above 0xFFFF is only for deliberately malformed packets: the prefix
// states it while the header's 16-bit length keeps its low bits.
std::vector<uint8_t> buildMessagePacket(uint8_t type, uint16_t code, const uint8_t* payload, size_t size,
                                        const uint8_t* key, uint8_t scrambleByte);

}  // namespace voxa::device
