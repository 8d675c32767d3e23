/*
 * Frames, encrypts and exchanges packets over a P2P session. On the wire a 4-byte prefix carries
 * length and type, followed by a 16-byte header and the payload. sendPacket builds all three in
 * one buffer, and encryptPacket scrambles a message payload before it encrypts the header, which
 * carries the scramble byte. receivePacket returns the body as it came; decryptPacket is a
 * separate step that needs the type from the prefix.
 */
#include "protocol/packet.h"

#include <cstring>
#include <vector>

#include "p2p/p2p_api.h"
#include "protocol/aes.h"

namespace voxa::protocol {

// Shared by all sessions. A message with a payload leaves its first scrambled byte here for the
// next one: 2 and a payload starting with 0x41 give 0x43.
std::atomic<uint8_t> nextScrambleByte{2};

uint16_t readLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t readLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void writeLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void writeLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

PacketHeader::PacketHeader(const uint8_t* sixteenBytes) {
  std::memcpy(bytes_.data(), sixteenBytes, kHeaderSize);
}

uint32_t packetLength(const uint8_t* prefix) { return readLe32(prefix) & kMaxPacketLength; }

void writePrefix(uint8_t* prefix, uint32_t length, uint8_t type) {
  writeLe32(prefix, length);
  // Must come last, since it replaces the top byte of the length, which leaves 24 bits for the
  // length itself.
  prefix[3] = type;
}

bool isSessionEnd(int32_t result) {
  return result == P2P_ERROR_SESSION_CLOSED_REMOTE || result == P2P_ERROR_SESSION_CLOSED_TIMEOUT ||
         result == P2P_ERROR_SESSION_CLOSED_CALLED;
}

// A timeout doesn't end the read: with 16 bytes wanted and 10 obtained, the next pass asks for 6
// at buf + 10. Another result returns at once, with count set to what arrived. Clearing running
// ends it after the current P2P_Read and leaves count as it was.
int32_t readExact(int32_t session, const std::atomic<bool>* running, uint8_t channel, uint8_t* buf,
                  int32_t* count, uint32_t timeoutMs) {
  if (session < 0) return P2P_ERROR_INVALID_SESSION_HANDLE;
  const int32_t wanted = *count;
  int32_t obtained = 0;
  int32_t result = -1;
  while (obtained < wanted) {
    int32_t size = wanted - obtained;
    result = P2P_Read(session, channel, reinterpret_cast<char*>(buf + obtained), &size, timeoutMs);
    if (size > 0) obtained += size;
    if (!running->load()) return P2P_ERROR_TIME_OUT;
    if (result != P2P_ERROR_TIME_OUT) {
      *count = obtained;
      return result;
    }
  }
  return result;
}

int decryptPacket(uint8_t type, uint8_t* buf, uint32_t n, const uint8_t* key) {
  if (type < PKT_VIDEO || type > PKT_MESSAGE) return -1;
  if (n < static_cast<uint32_t>(kHeaderSize)) return -2;
  uint8_t clear[kAesBlockSize] = {};
  if (aesDecryptBlock(128, buf, kHeaderSize, key, kSessionKeySize, clear) <= 0) return -2;
  // The header is replaced in place, so a packet that fails after this can't be decrypted a second
  // time.
  std::memcpy(buf, clear, kHeaderSize);
  const PacketHeader header(buf);
  const uint64_t payloadLength =
      type == PKT_MESSAGE ? header.messagePayloadLength() : header.mediaPayloadLength();
  // The sum is 64-bit, so a length near 2^32 can't wrap round to equal n; the match also keeps the
  // loop below inside buf.
  if (payloadLength + kHeaderSize != n) return -2;
  const uint8_t k = header.scrambleByte();
  uint8_t* payload = buf + kHeaderSize;
  for (uint64_t i = 0; i < payloadLength; ++i) payload[i] ^= k;
  return 0;
}

void encryptPacket(uint8_t* packet, size_t size, const uint8_t* key) {
  if (size < static_cast<size_t>(kPrefixSize + kHeaderSize)) return;
  uint8_t* header = packet + kPrefixSize;
  uint8_t* payload = header + kHeaderSize;
  const uint16_t payloadLength = readLe16(header + 2);
  if (packet[3] == PKT_MESSAGE && payloadLength != 0) {
    const uint8_t k = nextScrambleByte.load();
    header[4] = k;
    // Computed before the loop, while payload[0] is still clear; afterwards the XOR would give
    // back the plain byte.
    nextScrambleByte.store(static_cast<uint8_t>(payload[0] ^ k));
    const size_t available = size - kPrefixSize - kHeaderSize;
    const size_t scrambled = payloadLength < available ? payloadLength : available;
    for (size_t i = 0; i < scrambled; ++i) payload[i] ^= k;
  }
  uint8_t encrypted[kAesBlockSize];
  if (aesEncryptBlock(128, header, kHeaderSize, key, kSessionKeySize, encrypted) > 0) {
    std::memcpy(header, encrypted, kHeaderSize);
  }
}

int32_t sendPacket(int32_t session, const uint8_t* key, uint16_t code, const uint8_t* payload, uint32_t n,
                   uint8_t type) {
  std::vector<uint8_t> packet(static_cast<size_t>(n) + kPrefixSize + kHeaderSize, 0);
  writePrefix(packet.data(), n + kHeaderSize, type);
  writeLe16(&packet[4], code);
  writeLe16(&packet[6], static_cast<uint16_t>(n));
  if (payload != nullptr && n > 0) std::memcpy(&packet[kPrefixSize + kHeaderSize], payload, n);
  if (type != PKT_HANDSHAKE) encryptPacket(packet.data(), packet.size(), key);
  return P2P_Write(session, kControlChannel, reinterpret_cast<const char*>(packet.data()),
                   static_cast<int32_t>(packet.size()));
}

ReceivedPacket receivePacket(int32_t session, const std::atomic<bool>* running, uint8_t channel, uint8_t* buf,
                             int32_t bufSize, uint32_t timeoutMs) {
  ReceivedPacket packet;
  int32_t count = kPrefixSize;
  int32_t result = readExact(session, running, channel, buf, &count, timeoutMs);
  if (isSessionEnd(result)) {
    packet.status = ReceiveStatus::SessionEnded;
    packet.result = result;
    return packet;
  }
  if (result < 0 || count < kPrefixSize) return packet;

  // Type and length are taken now because the body is read to the start of buf, over the prefix.
  packet.type = buf[3];
  packet.length = packetLength(buf);
  if (packet.length > static_cast<uint32_t>(bufSize)) {
    // The body stays unread in the channel, so another call would take its first bytes for a
    // prefix.
    packet.status = ReceiveStatus::Oversized;
    return packet;
  }
  count = static_cast<int32_t>(packet.length);
  result = readExact(session, running, channel, buf, &count, timeoutMs);
  if (isSessionEnd(result)) {
    packet.status = ReceiveStatus::SessionEnded;
    packet.result = result;
    return packet;
  }
  if (result < 0 || count <= 0) return packet;
  packet.status = ReceiveStatus::Packet;
  packet.count = count;
  return packet;
}

}  // namespace voxa::protocol
