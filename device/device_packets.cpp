/*
 * Builds whole packets for the wire: a plain prefix, a header and a payload. The two build
 * functions fill in the header fields, and assemble encrypts the header and masks the payload with
 * the header's scramble byte. Handshake packets stay in the clear, because the viewer has no
 * session key yet.
 */
#include "device/device_packets.h"

#include <cstring>

#include "protocol/aes.h"
#include "protocol/packet.h"

namespace voxa::device {

using protocol::kHeaderSize;
using protocol::kPrefixSize;

namespace {

std::vector<uint8_t> assemble(uint8_t type, const protocol::PacketHeader& header, const uint8_t* payload,
                              size_t size, const uint8_t* key) {
  std::vector<uint8_t> packet(kPrefixSize + kHeaderSize + size);
  // The prefix length covers header and payload but not the prefix itself.
  protocol::writePrefix(packet.data(), static_cast<uint32_t>(kHeaderSize + size), type);
  uint8_t* headerBytes = packet.data() + kPrefixSize;
  if (type == protocol::PKT_HANDSHAKE) {
    std::memcpy(headerBytes, header.data(), kHeaderSize);
  } else {
    protocol::aesEncryptBlock(128, header.data(), kHeaderSize, key, protocol::kSessionKeySize, headerBytes);
  }
  uint8_t* body = headerBytes + kHeaderSize;
  // The viewer learns this byte only by decrypting the header; XOR with the same byte restores the
  // payload.
  const uint8_t k = type == protocol::PKT_HANDSHAKE ? 0 : header.scrambleByte();
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<uint8_t>(payload[i] ^ k);
  return packet;
}

}  // namespace

std::vector<uint8_t> buildMediaPacket(uint8_t type, const MediaFields& fields, const uint8_t* payload,
                                      size_t size, const uint8_t* key, uint8_t scrambleByte) {
  protocol::PacketHeader header;
  header.setCodecId(fields.codecId);
  header.setStatusN(fields.statusN);
  header.setFrameKind(fields.frameKind);
  header.setScrambleByte(scrambleByte);
  header.setMediaPayloadLength(static_cast<uint32_t>(size));
  header.setTimestampMs(fields.timestampMs);
  return assemble(type, header, payload, size, key);
}

std::vector<uint8_t> buildMessagePacket(uint8_t type, uint16_t code, const uint8_t* payload, size_t size,
                                        const uint8_t* key, uint8_t scrambleByte) {
  protocol::PacketHeader header;
  header.setCode(code);
  // The length field has 16 bits, so a payload must not exceed 65535 bytes.
  header.setMessagePayloadLength(static_cast<uint16_t>(size));
  // Without a payload there is nothing to mask, and the byte keeps its default.
  if (type != protocol::PKT_HANDSHAKE && size > 0) header.setScrambleByte(scrambleByte);
  return assemble(type, header, payload, size, key);
}

}  // namespace voxa::device
