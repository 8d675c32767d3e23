// The fields of a clear media packet's 16-byte header that the media threads read (little-endian
// at fixed offsets), without the packet I/O behind the protocol's full header type.
#pragma once

#include <cstdint>

namespace voxa::media {

struct MediaHeader {
  static constexpr int kSize = 16;

  uint16_t codecId = 0;
  uint8_t frameKind = 0;  // 0 marks a key frame
  uint32_t payloadLength = 0;
  uint32_t timestampMs = 0;

  // Any thread: the header at the start of `packet` (at least kSize bytes).
  static MediaHeader read(const uint8_t* packet) {
    auto le32 = [&](int at) {
      return static_cast<uint32_t>(packet[at]) | static_cast<uint32_t>(packet[at + 1]) << 8 |
             static_cast<uint32_t>(packet[at + 2]) << 16 | static_cast<uint32_t>(packet[at + 3]) << 24;
    };
    MediaHeader header;
    header.codecId = static_cast<uint16_t>(packet[0] | packet[1] << 8);
    header.frameKind = packet[3];
    header.payloadLength = le32(8);
    header.timestampMs = le32(12);
    return header;
  }
};

}  // namespace voxa::media
