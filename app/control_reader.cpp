#include "control_reader.h"

#include <memory>
#include <new>

#include "protocol/aes.h"
#include "protocol/commands.h"

namespace voxa::app {

using namespace voxa::protocol;

namespace {

// The payload of a handshake or message packet, or null when it holds fewer than `needed` bytes.
// The length is checked against what was read too, so a header that claims more is not trusted.
const uint8_t* payloadOf(const uint8_t* packet, int32_t count, int needed) {
  const PacketHeader header(packet);
  const int32_t available = count - kHeaderSize;
  if (header.messagePayloadLength() < needed || available < needed) return nullptr;
  return packet + kHeaderSize;
}

int passwordLength(const DeviceChannel& channel) { return static_cast<int>(channel.password().size()); }

void answerChallenge(DeviceChannel& channel, const uint8_t* challenge) {
  uint8_t response[kAesBlockSize] = {};
  const auto* code = reinterpret_cast<const uint8_t*>(channel.password().data());
  if (aesEncryptBlock(128, challenge, kAesBlockSize, code, passwordLength(channel), response) <= 0) return;
  const auto key = channel.link().copyKey();
  sendPacket(channel.sessionHandle(), key.data(), HS_RESPONSE, response, kAesBlockSize, PKT_HANDSHAKE);
}

void acceptSessionKey(DeviceChannel& channel, const uint8_t* sealedKey) {
  uint8_t key[kAesBlockSize] = {};
  const auto* code = reinterpret_cast<const uint8_t*>(channel.password().data());
  if (aesDecryptBlock(128, sealedKey, kAesBlockSize, code, passwordLength(channel), key) <= 0) return;
  channel.link().setKey(key);
  channel.loginAccepted();  // after the key, so whoever sees the login accepted also sees the key
}

}  // namespace

void onHandshakePacket(DeviceChannel& channel, const uint8_t* packet, int32_t count) {
  if (count < kHeaderSize) return;
  switch (PacketHeader(packet).code()) {
    case HS_CHALLENGE:
      // A challenge too short to hold a whole block is ignored rather than read past its end.
      if (const uint8_t* challenge = payloadOf(packet, count, kHandshakeBlockSize)) {
        answerChallenge(channel, challenge);
      }
      break;
    case HS_SESSION_KEY:
      if (const uint8_t* sealed = payloadOf(packet, count, kHandshakeBlockSize)) {
        acceptSessionKey(channel, sealed);
      }
      break;
    case HS_REFUSED:
      channel.loginRefused();
      break;
    default:
      break;
  }
}

void onDeviceMessage(DeviceChannel& channel, CoreServices& services, const uint8_t* packet, int32_t count) {
  if (count < kHeaderSize || PacketHeader(packet).code() != MSG_DEVICE_INFO) return;
  const uint8_t* info = payloadOf(packet, count, kDeviceInfoMinPayload);
  if (info == nullptr) return;
  channel.setIdentity(info);
  if (services.selector.text() == channel.constants().name) {
    services.port.setPanTiltEnabled(identityHasPanTilt(info, kIdentitySize));
  }
}

void runControlReader(DeviceChannel& channel, CoreServices& services) {
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kControlBufferSize]);
  while (buffer && channel.running()) {
    const ReceivedPacket received = receivePacket(channel.sessionHandle(), &channel.link().running,
                                                  kControlChannel, buffer.get(), kControlBufferSize);
    if (received.status == ReceiveStatus::SessionEnded) {
      services.port.postEvent({ChannelEventKind::SessionEnded, channel.slot(), received.result});
      break;
    }
    if (received.status == ReceiveStatus::Oversized) {
      // Every slot reports it alike; the event closes the session without a restart.
      services.port.postEvent({ChannelEventKind::OverlongControl, channel.slot()});
      break;
    }
    if (received.status != ReceiveStatus::Packet) continue;
    if (received.type == PKT_HANDSHAKE) {
      onHandshakePacket(channel, buffer.get(), received.count);
      continue;
    }
    const auto key = channel.link().copyKey();
    if (decryptPacket(received.type, buffer.get(), static_cast<uint32_t>(received.count), key.data()) == 0) {
      onDeviceMessage(channel, services, buffer.get(), received.count);
    }
  }
}

}  // namespace voxa::app
