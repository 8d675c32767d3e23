// Fuzzes a channel reader's receive path: frame prefix, length, decryption and dispatch.
// Input: one control byte, then the byte stream the transport delivers. Control bit 0 picks the
// data channel (0x80000-byte buffer) over the control channel (1024 bytes); bit 1 has the harness
// protect every packet header under the session key first, so fuzzing reaches the code behind
// decryption.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "p2p/p2p_api.h"
#include "protocol/aes.h"
#include "protocol/commands.h"
#include "protocol/packet.h"

using namespace voxa::protocol;

namespace {

constexpr uint8_t kKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

struct Stream {
  std::vector<uint8_t> bytes;
  size_t position = 0;
};
Stream stream;

// Walks the stream as packets and encrypts each protected header in place.
void protectHeaders(std::vector<uint8_t>& bytes) {
  size_t at = 0;
  while (at + kPrefixSize + kHeaderSize <= bytes.size()) {
    const uint32_t length = packetLength(&bytes[at]);
    if (bytes[at + 3] != PKT_HANDSHAKE && length >= static_cast<uint32_t>(kHeaderSize)) {
      uint8_t encrypted[16];
      aesEncryptBlock(128, &bytes[at + kPrefixSize], 16, kKey, 16, encrypted);
      std::memcpy(&bytes[at + kPrefixSize], encrypted, 16);
    }
    at += kPrefixSize + (length == 0 ? 1 : length);
  }
}

uint32_t dispatch(const ReceivedPacket& packet, uint8_t* buf) {
  uint32_t seen = 0;
  if (packet.type == PKT_HANDSHAKE) {
    const PacketHeader header(buf);
    if (header.messagePayloadLength() >= 16 && packet.count >= 32) seen += buf[16] + buf[31];
    return seen + header.code();
  }
  if (decryptPacket(packet.type, buf, static_cast<uint32_t>(packet.count), kKey) != 0) return 0;
  const PacketHeader header(buf);
  if (packet.type == PKT_MESSAGE) {
    if (header.code() == MSG_DEVICE_INFO && header.messagePayloadLength() >= kDeviceInfoMinPayload) {
      uint8_t identity[kDeviceIdentitySize];
      std::memcpy(identity, buf + kHeaderSize, sizeof identity);
      seen += identity[0] + identity[15];
    }
    return seen;
  }
  const uint32_t payload = header.mediaPayloadLength();
  return header.codecId() + header.frameKind() + header.timestampMs() +
         (payload ? buf[kHeaderSize + payload - 1] : 0);
}

}  // namespace

extern "C" int32_t P2P_Read(int32_t, uint8_t, char* buf, int32_t* size, uint32_t) {
  const size_t left = stream.bytes.size() - stream.position;
  if (left == 0) {
    *size = 0;
    return P2P_ERROR_SESSION_CLOSED_REMOTE;
  }
  const size_t give = left < static_cast<size_t>(*size) ? left : static_cast<size_t>(*size);
  std::memcpy(buf, &stream.bytes[stream.position], give);
  stream.position += give;
  const bool complete = give == static_cast<size_t>(*size);
  *size = static_cast<int32_t>(give);
  return complete ? 0 : P2P_ERROR_TIME_OUT;
}

extern "C" int32_t P2P_Write(int32_t, uint8_t, const char*, int32_t size) { return size; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  stream.bytes.assign(data + 1, data + size);
  stream.position = 0;
  if (control & 2) protectHeaders(stream.bytes);

  const bool dataChannel = control & 1;
  const int32_t bufSize = dataChannel ? kDataBufferSize : kControlBufferSize;
  static std::vector<uint8_t> buffer(kDataBufferSize);
  std::atomic<bool> running{true};
  volatile uint32_t sink = 0;
  for (int pass = 0; pass < 64; ++pass) {
    const ReceivedPacket packet = receivePacket(1, &running, dataChannel ? 1 : 0, buffer.data(), bufSize, 0);
    if (packet.status == ReceiveStatus::SessionEnded || packet.status == ReceiveStatus::Oversized) break;
    if (packet.status == ReceiveStatus::Packet) sink = sink + dispatch(packet, buffer.data());
  }
  return 0;
}
