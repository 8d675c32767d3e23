/*
 * Tests the packet layer on top of a scripted transport that records writes and plays back
 * prepared reads. Outside the handshake, a packet is a 4-byte prefix with length and type, a
 * 16-byte header encrypted with AES-128, and a payload XORed with the scramble byte named in the
 * header. Outgoing packets are compared with bytes built through OpenSSL; incoming ones are built
 * the same way for decryptPacket, or scripted for readExact and receivePacket. The transport
 * script and nextScrambleByte would carry over between tests, so the fixture resets both before
 * each one.
 */
#include "protocol/packet.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "p2p/p2p_api.h"
#include "protocol/commands.h"
#include "scripted_p2p.h"

namespace voxa::protocol {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ReadStep;

const std::array<uint8_t, 16> kSessionKey = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                             0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// Reference AES-128-ECB from OpenSSL, so packet bytes are checked against an independent cipher.
Bytes opensslAes128(const uint8_t* block, const uint8_t* key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(16);
  int len = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &len, block, 16);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// A packet as a device sends it: protected header, scrambled payload; returned without prefix.
Bytes deviceMediaPacket(uint8_t scramble, const Bytes& payload, uint32_t statedLength) {
  PacketHeader header;
  header.setCodecId(CODEC_H264);
  header.setScrambleByte(scramble);
  // The stated length is not tied to the payload's size, so tests can build packets whose header
  // disagrees with what follows it.
  header.setMediaPayloadLength(statedLength);
  header.setTimestampMs(123456);
  Bytes packet = opensslAes128(header.data(), kSessionKey.data(), true);
  // XOR undoes itself, so the receiver restores the payload with the same byte: 0x67 ^ 0x5A =
  // 0x3D, and 0x3D ^ 0x5A = 0x67.
  for (uint8_t b : payload) packet.push_back(b ^ scramble);
  return packet;
}

Bytes deviceMessagePacket(uint16_t code, uint8_t scramble, const Bytes& payload) {
  PacketHeader header;
  header.setCode(code);
  // The length field of a message has 16 bits, unlike the 32-bit one of media, so a payload over
  // 65535 bytes would be stated wrongly.
  header.setMessagePayloadLength(static_cast<uint16_t>(payload.size()));
  header.setScrambleByte(scramble);
  Bytes packet = opensslAes128(header.data(), kSessionKey.data(), true);
  for (uint8_t b : payload) packet.push_back(b ^ scramble);
  return packet;
}

class PacketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::resetScriptedTransport();
    // Sends can change this byte, and the expected bytes below assume it starts at 2.
    nextScrambleByte = 2;
  }
};

TEST_F(PacketTest, HeaderFieldsAreLittleEndianAtFixedOffsets) {
  PacketHeader h;
  h.setCodecId(0x0102);
  h.setStatusN(7);
  h.setFrameKind(1);
  h.setScrambleByte(0x55);
  h.setMediaPayloadLength(0x0A0B0C0D);
  h.setTimestampMs(0x11223344);
  const Bytes expected = {0x02, 0x01, 7, 1, 0x55, 0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(Bytes(h.data(), h.data() + 16), expected);
  EXPECT_EQ(h.code(), 0x0102);
  // Message length and media fields overlap: bytes 2 and 3 hold statusN 7 and frameKind 1 and read
  // as 0x0107 in little-endian order.
  EXPECT_EQ(h.messagePayloadLength(), 0x0107);

  const uint8_t prefix[4] = {0x18, 0x00, 0x00, 0x04};
  // Three little-endian length bytes come first and then the type, so 0x18 with type 4 gives 24;
  // the type must not leak into the length.
  EXPECT_EQ(packetLength(prefix), 24u);
  const uint8_t maxPrefix[4] = {0xff, 0xff, 0xff, 0x02};
  EXPECT_EQ(packetLength(maxPrefix), 0xFFFFFFu);
}

TEST_F(PacketTest, PanUpSentTwiceMatchesTheWorkedExample) {
  // The result counts the whole write: 4 prefix, 16 header and 8 payload bytes.
  ASSERT_EQ(sendPtz(7, kSessionKey.data(), PTZ_UP, 2), 28);
  // The next scramble byte matches the first scrambled payload byte: 0x02 ^ 0x01 = 0x03 here, and
  // 0x03 ^ 0x01 = 0x02 after the second send.
  EXPECT_EQ(nextScrambleByte.load(), 3);
  ASSERT_EQ(sendPtz(7, kSessionKey.data(), PTZ_UP, 2), 28);
  EXPECT_EQ(nextScrambleByte.load(), 2);

  const auto writes = testing::writtenPackets();
  ASSERT_EQ(writes.size(), 2u);
  const Bytes clearHeaders[2] = {{0x09, 0x00, 0x08, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                 {0x09, 0x00, 0x08, 0x00, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
  const Bytes payloads[2] = {{0x03, 0x00, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02},
                             {0x02, 0x01, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(writes[i].session, 7);
    EXPECT_EQ(writes[i].channel, 0);
    Bytes expected = {0x18, 0x00, 0x00, 0x04};
    const Bytes header = opensslAes128(clearHeaders[i].data(), kSessionKey.data(), true);
    expected.insert(expected.end(), header.begin(), header.end());
    expected.insert(expected.end(), payloads[i].begin(), payloads[i].end());
    EXPECT_EQ(writes[i].bytes, expected);
  }
}

// Each pan/tilt meaning reaches the device as its action and parameter bytes.
TEST_F(PacketTest, PanTiltMeaningsSendTheDevicesActionAndParameter) {
  struct Case {
    const char* name;
    PtzCommand command;
    uint8_t action;
    // Presets count from 1 for the caller but from 0 in the packet, so preset 3 is sent as 0x02.
    uint8_t parameter;
  };
  const Case cases[] = {
      {"up", panTiltMove(PanTiltDirection::Up), 0x01, 0x02},
      {"down", panTiltMove(PanTiltDirection::Down), 0x02, 0x02},
      {"left", panTiltMove(PanTiltDirection::Left), 0x03, 0x02},
      {"right", panTiltMove(PanTiltDirection::Right), 0x04, 0x02},
      {"go to preset 1", panTiltPreset(PresetUse::GoTo, 1), 0x0C, 0x00},
      {"go to preset 2", panTiltPreset(PresetUse::GoTo, 2), 0x0C, 0x01},
      {"go to preset 3", panTiltPreset(PresetUse::GoTo, 3), 0x0C, 0x02},
      {"set preset 1", panTiltPreset(PresetUse::Set, 1), 0x0D, 0x00},
      {"set preset 2", panTiltPreset(PresetUse::Set, 2), 0x0D, 0x01},
      {"set preset 3", panTiltPreset(PresetUse::Set, 3), 0x0D, 0x02},
  };
  // Everything is sent first; the transport records writes in order, so writes[i] belongs to
  // cases[i].
  for (const Case& c : cases) sendPtz(7, kSessionKey.data(), c.command);
  const auto writes = testing::writtenPackets();
  ASSERT_EQ(writes.size(), std::size(cases));
  for (size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(writes[i].bytes.size(), 28u);
    const Bytes header = opensslAes128(&writes[i].bytes[4], kSessionKey.data(), false);
    EXPECT_EQ(header[0], CMD_PTZ);
    // Taken from the packet because it can change from send to send.
    const uint8_t scramble = header[4];
    Bytes payload;
    for (size_t at = 20; at < 28; ++at) payload.push_back(writes[i].bytes[at] ^ scramble);
    EXPECT_EQ(payload, (Bytes{cases[i].action, cases[i].parameter, 0, 0, 0, 0, 0, 0}));
  }
}

TEST_F(PacketTest, ScrambleByteRulesForEmptyAndZeroPayloads) {
  // No payload: scramble byte 0 in the header, the program-wide byte untouched.
  sendCommand(1, kSessionKey.data(), CMD_START_FINAL);
  // All-zero payloads go out as repetitions of the scramble byte and leave it unchanged.
  sendCommand(1, kSessionKey.data(), CMD_START);
  EXPECT_EQ(nextScrambleByte.load(), 2);
  const auto writes = testing::writtenPackets();
  ASSERT_EQ(writes.size(), 2u);

  ASSERT_EQ(writes[0].bytes.size(), 20u);
  EXPECT_EQ(writes[0].bytes[0], 16);  // prefix states header + payload
  const Bytes finalHeader = opensslAes128(&writes[0].bytes[4], kSessionKey.data(), false);
  EXPECT_EQ(finalHeader, (Bytes{17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  ASSERT_EQ(writes[1].bytes.size(), 28u);
  // Each zero becomes 0 ^ 2 = 2, so the first scrambled byte is 2 and the next scramble byte stays
  // the same.
  EXPECT_EQ(Bytes(writes[1].bytes.begin() + 20, writes[1].bytes.end()), Bytes(8, 2));
}

TEST_F(PacketTest, HandshakePacketsTravelInTheClear) {
  const Bytes response(16, 0xAB);
  sendPacket(3, kSessionKey.data(), 2, response.data(), 16, PKT_HANDSHAKE);
  const auto writes = testing::writtenPackets();
  ASSERT_EQ(writes.size(), 1u);
  // The length 0x20 is 32, 16 header and 16 payload bytes, under type 1. The header is readable,
  // with code 2, payload length 0x10 and scramble byte 0, which leaves the payload as it was.
  Bytes expected = {0x20, 0, 0, 0x01, 0x02, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), response.begin(), response.end());
  EXPECT_EQ(writes[0].bytes, expected);
  // Untouched although the payload is not zero, since a handshake packet is not scrambled.
  EXPECT_EQ(nextScrambleByte.load(), 2);
}

TEST_F(PacketTest, SendPacketPassesWriteFailuresOn) {
  testing::setWriteResult(P2P_ERROR_SESSION_CLOSED_REMOTE);
  EXPECT_EQ(sendCommand(1, kSessionKey.data(), CMD_STOP), P2P_ERROR_SESSION_CLOSED_REMOTE);
  // The scripted write result is still in force, so a different code shows that an unknown command
  // is refused before it gets to the write.
  EXPECT_EQ(sendCommand(1, kSessionKey.data(), static_cast<CommandCode>(99)), P2P_ERROR_INVALID_PARAMETER);
}

TEST_F(PacketTest, DecryptPacketAcceptsAndUnscramblesMediaAndMessages) {
  const Bytes payload = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xff};
  Bytes media = deviceMediaPacket(0x5A, payload, static_cast<uint32_t>(payload.size()));
  // Works in place: afterwards the first 16 bytes are the clear header and the rest the plain
  // payload.
  ASSERT_EQ(decryptPacket(PKT_VIDEO, media.data(), static_cast<uint32_t>(media.size()), kSessionKey.data()),
            0);
  const PacketHeader header(media.data());
  EXPECT_EQ(header.codecId(), CODEC_H264);
  EXPECT_EQ(header.timestampMs(), 123456u);
  EXPECT_EQ(Bytes(media.begin() + 16, media.end()), payload);

  Bytes message = deviceMessagePacket(MSG_DEVICE_INFO, 0x33, Bytes(56, 'x'));
  ASSERT_EQ(
      decryptPacket(PKT_MESSAGE, message.data(), static_cast<uint32_t>(message.size()), kSessionKey.data()),
      0);
  EXPECT_EQ(PacketHeader(message.data()).code(), MSG_DEVICE_INFO);
  EXPECT_EQ(Bytes(message.begin() + 16, message.end()), Bytes(56, 'x'));
}

TEST_F(PacketTest, DecryptPacketRejectsBadPackets) {
  const Bytes payload(10, 0x11);
  const std::array<uint8_t, 16> wrongKey{};
  struct Case {
    const char* name;
    uint8_t type;
    Bytes packet;
    const uint8_t* key;
    int expected;
  };
  Bytes shortPacket = deviceMediaPacket(1, payload, 10);
  shortPacket.resize(15);
  Bytes longer = deviceMediaPacket(1, payload, 10);
  // The header states 10 payload bytes, and the packet now has 11.
  longer.push_back(0);
  const Case cases[] = {
      {"type 0", 0, deviceMediaPacket(1, payload, 10), kSessionKey.data(), -1},
      {"handshake on the data channel", PKT_HANDSHAKE, deviceMediaPacket(1, payload, 10), kSessionKey.data(),
       -1},
      {"type 5", 5, deviceMediaPacket(1, payload, 10), kSessionKey.data(), -1},
      {"type 255", 255, deviceMediaPacket(1, payload, 10), kSessionKey.data(), -1},
      {"fewer than 16 bytes", PKT_VIDEO, shortPacket, kSessionKey.data(), -2},
      {"stated length too short", PKT_VIDEO, deviceMediaPacket(1, payload, 9), kSessionKey.data(), -2},
      {"one byte more than stated", PKT_AUDIO, longer, kSessionKey.data(), -2},
      {"wrong key", PKT_VIDEO, deviceMediaPacket(1, payload, 10), wrongKey.data(), -2},
      {"huge stated length", PKT_VIDEO, deviceMediaPacket(1, payload, 0xFFFFFFF0u), kSessionKey.data(), -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes packet = c.packet;
    const Bytes original = packet;
    EXPECT_EQ(decryptPacket(c.type, packet.data(), static_cast<uint32_t>(packet.size()), c.key), c.expected);
    // A rejected packet's payload is never unscrambled.
    if (packet.size() > 16) {
      // The comparison starts at byte 16 because the header may have changed: it has to be
      // decrypted before its stated length can be checked.
      EXPECT_EQ(Bytes(packet.begin() + 16, packet.end()), Bytes(original.begin() + 16, original.end()));
    }
  }
}

TEST_F(PacketTest, ReadExactCollectsBytesAcrossTimeouts) {
  // A time-out can still deliver bytes; these must be kept and the next read placed after them, 1
  // + 0 + 3 = 4.
  scriptRead(5, 0, ReadStep{P2P_ERROR_TIME_OUT, {0xA1}, 0});
  scriptRead(5, 0, ReadStep{P2P_ERROR_TIME_OUT, {}, 0});
  scriptRead(5, 0, ReadStep{0, {0xA2, 0xA3, 0xA4}, 0});
  std::atomic<bool> running{true};
  uint8_t buf[8] = {};
  int32_t count = 4;
  EXPECT_EQ(readExact(5, &running, 0, buf, &count, 500), 0);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0xA1, 0xA2, 0xA3, 0xA4}));
}

TEST_F(PacketTest, ReadExactPassesSessionEndsOnWithTheCount) {
  for (int32_t end :
       {P2P_ERROR_SESSION_CLOSED_REMOTE, P2P_ERROR_SESSION_CLOSED_TIMEOUT, P2P_ERROR_SESSION_CLOSED_CALLED}) {
    SCOPED_TRACE(end);
    // SetUp runs once per test, not per loop pass, so the transport is cleared here for each way a
    // session can end.
    testing::resetScriptedTransport();
    scriptRead(5, 1, ReadStep{P2P_ERROR_TIME_OUT, {1, 2}, 0});
    scriptRead(5, 1, ReadStep{end, {3}, 0});
    std::atomic<bool> running{true};
    uint8_t buf[8] = {};
    int32_t count = 6;
    EXPECT_EQ(readExact(5, &running, 1, buf, &count, 500), end);
    // Two bytes from the time-out and one that came with the end of the session, short of the 6
    // wanted.
    EXPECT_EQ(count, 3);
  }
}

TEST_F(PacketTest, ReadExactArgumentResults) {
  std::atomic<bool> running{true};
  uint8_t buf[4];
  int32_t count = 4;
  EXPECT_EQ(readExact(-1, &running, 0, buf, &count, 500), P2P_ERROR_INVALID_SESSION_HANDLE);
  // A bad handle and, below, a zero count are both turned away before the transport is reached.
  EXPECT_EQ(testing::readCalls(), 0);
  count = 0;
  EXPECT_EQ(readExact(1, &running, 0, buf, &count, 500), -1);
  EXPECT_EQ(testing::readCalls(), 0);
}

TEST_F(PacketTest, ClearedRunningFlagEndsReadExactWithinOneAttempt) {
  std::atomic<bool> running{true};
  uint8_t buf[4];
  int32_t count = 4;
  // Clears the flag about 100 ms into the first 500 ms attempt. That attempt still runs out, but
  // the cleared flag keeps a second one from starting.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    running = false;
  });
  // Nothing is scripted, so every attempt waits out its 500 ms time-out.
  EXPECT_EQ(readExact(1, &running, 0, buf, &count, 500), P2P_ERROR_TIME_OUT);
  // Joined before the locals go out of scope: the thread holds running by reference, and
  // destroying a joinable std::thread ends the program.
  stopper.join();
  EXPECT_EQ(testing::readCalls(), 1);
  EXPECT_EQ(count, 4);  // not stored
}

// Gives the 4 prefix bytes as a read step of their own, as receivePacket reads prefix and body
// separately.
Bytes prefixed(uint32_t length, uint8_t type) {
  Bytes prefix(4);
  writePrefix(prefix.data(), length, type);
  return prefix;
}

TEST_F(PacketTest, ReceivePacketTakesBufferSizedPacketsAndStopsAtLargerOnes) {
  const Bytes body(1024, 0x42);
  scriptRead(9, 0, ReadStep{0, prefixed(1024, PKT_MESSAGE), 0});
  scriptRead(9, 0, ReadStep{0, body, 0});
  // No body is scripted behind this prefix, because receivePacket has to stop once the length
  // exceeds the buffer.
  scriptRead(9, 0, ReadStep{0, prefixed(1025, PKT_MESSAGE), 0});
  std::atomic<bool> running{true};
  std::vector<uint8_t> buf(kControlBufferSize);

  ReceivedPacket first = receivePacket(9, &running, 0, buf.data(), kControlBufferSize);
  EXPECT_EQ(first.status, ReceiveStatus::Packet);
  EXPECT_EQ(first.type, PKT_MESSAGE);
  EXPECT_EQ(first.count, 1024);
  // Comparing whole vectors also requires kControlBufferSize to be 1024, so the accepted packet
  // fills the buffer to its last byte.
  EXPECT_EQ(buf, body);

  ReceivedPacket second = receivePacket(9, &running, 0, buf.data(), kControlBufferSize);
  EXPECT_EQ(second.status, ReceiveStatus::Oversized);
  EXPECT_EQ(second.length, 1025u);
}

TEST_F(PacketTest, ReceivePacketSkipsEmptyPacketsAndReportsSessionEnds) {
  // A zero length means no body to read, so the first call uses up this step alone and the next
  // call finds the prefix for 40 bytes.
  scriptRead(9, 1, ReadStep{0, prefixed(0, PKT_VIDEO), 0});
  scriptRead(9, 1, ReadStep{0, prefixed(40, PKT_VIDEO), 0});
  // 10 of the 40 bytes arrive with the end of the session, so the packet is given up and the
  // transport's code comes back in result.
  scriptRead(9, 1, ReadStep{P2P_ERROR_SESSION_CLOSED_TIMEOUT, Bytes(10, 1), 0});
  std::atomic<bool> running{true};
  std::vector<uint8_t> buf(64);
  EXPECT_EQ(receivePacket(9, &running, 1, buf.data(), 64).status, ReceiveStatus::Nothing);
  ReceivedPacket ended = receivePacket(9, &running, 1, buf.data(), 64);
  EXPECT_EQ(ended.status, ReceiveStatus::SessionEnded);
  EXPECT_EQ(ended.result, P2P_ERROR_SESSION_CLOSED_TIMEOUT);
}

}  // namespace
}  // namespace voxa::protocol
