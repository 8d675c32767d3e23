// The device packet format: a 4-byte frame prefix, a 16-byte header (clear or AES-128 under the
// session key) and a payload (clear or XOR-scrambled), plus the read and write operations on a
// session's channels.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace voxa::protocol {

enum PacketType : uint8_t {
  PKT_HANDSHAKE = 1,
  PKT_VIDEO = 2,
  PKT_AUDIO = 3,
  PKT_MESSAGE = 4,
};

enum MediaCodec : uint16_t {
  CODEC_H264 = 3,
  CODEC_PCM = 1279,
  CODEC_ADPCM = 1280,
};

constexpr uint8_t kControlChannel = 0;
constexpr uint8_t kDataChannel = 1;
constexpr int kPrefixSize = 4;
constexpr int kHeaderSize = 16;
constexpr int kControlBufferSize = 1024;
constexpr int kDataBufferSize = 0x80000;
constexpr uint32_t kReadTimeoutMs = 500;
constexpr uint32_t kMaxPacketLength = 0xFFFFFF;
constexpr int kSessionKeyBufferSize = 32;
constexpr int kSessionKeySize = 16;

uint16_t readLe16(const uint8_t* p);
uint32_t readLe32(const uint8_t* p);
void writeLe16(uint8_t* p, uint16_t v);
void writeLe32(uint8_t* p, uint32_t v);

// The 16 header bytes with accessors for both layouts; fields are little-endian at fixed offsets,
// whatever the host's byte order.
class PacketHeader {
 public:
  PacketHeader() = default;
  explicit PacketHeader(const uint8_t* sixteenBytes);

  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }

  // Both layouts.
  uint8_t scrambleByte() const { return bytes_[4]; }
  void setScrambleByte(uint8_t v) { bytes_[4] = v; }

  // Message layout (PKT_HANDSHAKE, PKT_MESSAGE).
  uint16_t code() const { return readLe16(&bytes_[0]); }
  void setCode(uint16_t v) { writeLe16(&bytes_[0], v); }
  uint16_t messagePayloadLength() const { return readLe16(&bytes_[2]); }
  void setMessagePayloadLength(uint16_t v) { writeLe16(&bytes_[2], v); }

  // Media layout (PKT_VIDEO, PKT_AUDIO).
  uint16_t codecId() const { return readLe16(&bytes_[0]); }
  void setCodecId(uint16_t v) { writeLe16(&bytes_[0], v); }
  uint8_t statusN() const { return bytes_[2]; }
  void setStatusN(uint8_t v) { bytes_[2] = v; }
  uint8_t frameKind() const { return bytes_[3]; }
  void setFrameKind(uint8_t v) { bytes_[3] = v; }
  uint32_t mediaPayloadLength() const { return readLe32(&bytes_[8]); }
  void setMediaPayloadLength(uint32_t v) { writeLe32(&bytes_[8], v); }
  uint32_t timestampMs() const { return readLe32(&bytes_[12]); }
  void setTimestampMs(uint32_t v) { writeLe32(&bytes_[12], v); }

 private:
  std::array<uint8_t, kHeaderSize> bytes_{};
};

// Program-wide scramble byte for outgoing PKT_MESSAGE payloads; 2 at start, never reset. Each read
// and write is whole; concurrent senders may interleave because every packet carries its own byte.
extern std::atomic<uint8_t> nextScrambleByte;

// Any thread. The 24-bit length of a frame prefix (low 24 bits of its little-endian word).
uint32_t packetLength(const uint8_t* prefix);

// Any thread. Fills a 4-byte frame prefix: `length` (header + payload) and the packet type.
void writePrefix(uint8_t* prefix, uint32_t length, uint8_t type);

// Reader thread. Reads *count bytes of `channel` into buf in attempts of timeoutMs each, going on
// through time-outs while *running stays set. Returns 0 (or the last P2P_Read success result) with
// *count = bytes obtained; -11 for a negative session handle; -3 without storing *count when
// *running was cleared; -1 for a wanted count of 0 or less; any other P2P_Read failure as is, with
// *count = bytes obtained before it.
int32_t readExact(int32_t session, const std::atomic<bool>* running, uint8_t channel, uint8_t* buf,
                  int32_t* count, uint32_t timeoutMs);

// Any thread. Checks and unprotects a received packet in place (buf = header then payload, n bytes
// of it). Returns 0 when accepted (buf holds the clear header and payload), -1 for a packet type
// other than 2, 3 or 4, -2 for fewer than 16 bytes or a header length that does not match n.
int decryptPacket(uint8_t type, uint8_t* buf, uint32_t n, const uint8_t* key);

// Any thread. Protects a whole packet (prefix, header, payload) of `size` bytes in place:
// scrambles a PKT_MESSAGE payload with nextScrambleByte and encrypts the header.
void encryptPacket(uint8_t* packet, size_t size, const uint8_t* key);

// Any thread. Builds one packet (code, payload of n bytes or none, type) protected under `key`
// unless it is a PKT_HANDSHAKE, and writes it whole on the control channel.
// Returns the P2P_Write result (positive: written).
int32_t sendPacket(int32_t session, const uint8_t* key, uint16_t code, const uint8_t* payload, uint32_t n,
                   uint8_t type);

enum class ReceiveStatus {
  Packet,        // a packet lies in the buffer: `type`, `count` bytes of header and payload
  Nothing,       // time-out, cleared running flag, short or failed read: try the next pass
  SessionEnded,  // the transport reported -12, -13 or -14 (in `result`)
  Oversized,     // the prefix announced `length` bytes, more than the buffer holds
};

struct ReceivedPacket {
  ReceiveStatus status = ReceiveStatus::Nothing;
  uint8_t type = 0;
  int32_t count = 0;
  uint32_t length = 0;
  int32_t result = 0;
};

// Reader thread. One pass of a channel reader: reads a prefix and then the packet it announces
// into the start of buf (bufSize bytes, owned by the caller), over the prefix. Never decrypts.
ReceivedPacket receivePacket(int32_t session, const std::atomic<bool>* running, uint8_t channel, uint8_t* buf,
                             int32_t bufSize, uint32_t timeoutMs = kReadTimeoutMs);

// True for the transport results that mean the session is over (-12, -13, -14).
bool isSessionEnd(int32_t result);

}  // namespace voxa::protocol
