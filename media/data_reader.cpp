#include "media/data_reader.h"

#include <memory>
#include <new>

namespace voxa::media {

using namespace voxa::protocol;

float BitRateMeter::poll(uint32_t nowTick, uint32_t restartTick) {
  const uint32_t elapsed = nowTick - windowStart_;
  if (elapsed < kWindowMs) return -1.0f;
  const float rate = static_cast<float>(bytes_) * 8.0f * 1000.0f / static_cast<float>(elapsed * 1024u);
  windowStart_ = restartTick;
  bytes_ = 0;
  return rate;
}

namespace {

// Queues a copy of one clear media packet and, for video, decodes and draws it.
void dispatchMediaPacket(app::DeviceChannel& channel, app::CoreServices& services, uint8_t type,
                         const uint8_t* packet, int32_t size) {
  if (type == PKT_AUDIO) {
    channel.audioQueue.push(makeFrame(packet, size));
  } else if (type == PKT_VIDEO) {
    channel.videoQueue.push(makeFrame(packet, size));
    if (auto picture = channel.decoder.decode(packet, size))
      services.port.renderPicture(*picture, channel.slot);
  }
}

enum class PassResult { Continue, SkipRate, Ended };

// One read cycle: the prefix, then the packet. Counts received bytes into `meter`.
PassResult readOnePacket(app::DeviceChannel& channel, app::CoreServices& services, uint8_t* buffer,
                         BitRateMeter& meter) {
  const int32_t session = channel.sessionHandle.load();
  const int endedCode = channel.constants.sessionEndedCode;
  int32_t count = kPrefixSize;
  const int32_t prefixResult =
      readExact(session, &channel.running, kDataChannel, buffer, &count, kReadTimeoutMs);
  if (isSessionEnd(prefixResult)) {
    services.port.postEvent({endedCode, prefixResult});
    return PassResult::Ended;
  }
  if (prefixResult < 0) return PassResult::SkipRate;
  if (count <= 0) return PassResult::Continue;
  meter.add(count);

  const uint8_t type = buffer[3];
  const uint32_t length = packetLength(buffer);
  if (length > static_cast<uint32_t>(kDataBufferSize)) {
    services.port.postEvent({endedCode, prefixResult});
    return PassResult::Ended;
  }
  int32_t obtained = static_cast<int32_t>(length);
  const int32_t result =
      readExact(session, &channel.running, kDataChannel, buffer, &obtained, kReadTimeoutMs);
  if (isSessionEnd(result)) {
    services.port.postEvent({endedCode, result});
    return PassResult::Ended;
  }
  if (result < 0) return PassResult::SkipRate;
  if (obtained <= 0) return PassResult::Continue;
  meter.add(obtained);

  const auto key = channel.copyKey();
  if (decryptPacket(type, buffer, static_cast<uint32_t>(obtained), key.data()) == 0) {
    dispatchMediaPacket(channel, services, type, buffer, obtained);
  }
  return PassResult::Continue;
}

}  // namespace

void runDataReader(app::DeviceChannel& channel, app::CoreServices& services) {
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kDataBufferSize]);
  BitRateMeter meter(services.clock.tickMs());
  while (buffer && channel.running.load()) {
    const PassResult pass = readOnePacket(channel, services, buffer.get(), meter);
    if (pass == PassResult::Ended) break;
    if (pass == PassResult::SkipRate) continue;
    const float rate = meter.poll(services.clock.tickMs(), services.clock.tickMs());
    if (rate >= 0.0f) channel.bitrateKbps.store(rate);
  }
  channel.dataReader.alive.store(false);
}

}  // namespace voxa::media
