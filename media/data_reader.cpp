/*
 * Reads a session's data channel packet by packet and passes on the media it carries. Each cycle
 * reads a prefix, then the body it announces, decrypts the body and dispatches it by type: audio
 * is queued, video is queued and also decoded on this thread. The outcome of a cycle tells the
 * loop whether to stop, to skip the rate update or to go on. Received bytes feed the meter, whose
 * rate is published in the channel's media state.
 */
#include "media/data_reader.h"

#include <memory>
#include <new>

namespace voxa::media {

using namespace voxa::protocol;

float BitRateMeter::poll(uint32_t nowTick, uint32_t restartTick) {
  // Unsigned subtraction gives the right span even when the tick counter wraps. As an example,
  // 256000 bytes in 2000 ms give 1000 kilobits per second.
  const uint32_t elapsed = nowTick - windowStart_;
  if (elapsed < kWindowMs) return -1.0f;
  const float rate = static_cast<float>(bytes_) * 8.0f * 1000.0f / static_cast<float>(elapsed * 1024u);
  windowStart_ = restartTick;
  bytes_ = 0;
  return rate;
}

namespace {

// What one reader works with.
struct Reader {
  const protocol::SessionLink& link;
  ChannelMedia& media;
  PicturePath& pictures;
  DataReaderPort& port;
  Clock& clock;
};

// Queues a copy of one clear media packet and, for video, decodes and draws it.
void dispatchMediaPacket(Reader& r, uint8_t type, const uint8_t* packet, int32_t size) {
  if (type == PKT_AUDIO) {
    // If makeFrame returns null, push ignores it and only this queue entry is lost.
    r.media.audioQueue.push(makeFrame(packet, size));
  } else if (type == PKT_VIDEO) {
    r.media.videoQueue.push(makeFrame(packet, size));
    if (r.pictures.onVideoPacket(packet, size, r.clock.tickMs())) {
      r.port.pictureDecoded(r.media.decoder.pictureWidth(), r.media.decoder.pictureHeight());
    }
  }
}

enum class PassResult { Continue, SkipRate, Ended };

// One read cycle: the prefix, then the packet. Counts received bytes into `meter`.
PassResult readOnePacket(Reader& r, uint8_t* buffer, BitRateMeter& meter) {
  const protocol::SessionLink& link = r.link;
  DataReaderPort& port = r.port;
  const int32_t session = link.sessionHandle.load();
  int32_t count = kPrefixSize;
  const int32_t prefixResult =
      readExact(session, &link.running, kDataChannel, buffer, &count, kReadTimeoutMs);
  // Session ends are tested before other negative results, which only skip the rate update and let
  // the loop try again.
  if (isSessionEnd(prefixResult)) {
    port.sessionEnded(prefixResult);
    return PassResult::Ended;
  }
  if (prefixResult < 0) return PassResult::SkipRate;
  if (count <= 0) return PassResult::Continue;
  meter.add(count);

  // Type and length must be taken now, because the body is read over the prefix in the same
  // buffer.
  const uint8_t type = buffer[3];
  const uint32_t length = packetLength(buffer);
  // Bounds the next read to the buffer; a length of exactly kDataBufferSize still passes.
  if (length > static_cast<uint32_t>(kDataBufferSize)) {
    port.sessionEnded(prefixResult);
    return PassResult::Ended;
  }
  int32_t obtained = static_cast<int32_t>(length);
  const int32_t result = readExact(session, &link.running, kDataChannel, buffer, &obtained, kReadTimeoutMs);
  if (isSessionEnd(result)) {
    port.sessionEnded(result);
    return PassResult::Ended;
  }
  if (result < 0) return PassResult::SkipRate;
  if (obtained <= 0) return PassResult::Continue;
  meter.add(obtained);

  const auto key = link.copyKey();
  // A packet that fails to decrypt is dropped, though its bytes already count towards the rate.
  if (decryptPacket(type, buffer, static_cast<uint32_t>(obtained), key.data()) == 0) {
    dispatchMediaPacket(r, type, buffer, obtained);
  }
  return PassResult::Continue;
}

}  // namespace

void runDataReader(const protocol::SessionLink& link, ChannelMedia& media, PicturePath& pictures,
                   DataReaderPort& port, Clock& clock) {
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kDataBufferSize]);
  BitRateMeter meter(clock.tickMs());
  Reader reader{link, media, pictures, port, clock};
  pictures.sessionStarted();
  // If the buffer could not be allocated, the loop body never runs.
  while (buffer && link.running.load()) {
    const PassResult pass = readOnePacket(reader, buffer.get(), meter);
    if (pass == PassResult::Ended) break;
    if (pass == PassResult::SkipRate) continue;
    const float rate = meter.poll(clock.tickMs(), clock.tickMs());
    if (rate >= 0.0f) media.bitrateKbps.store(rate);
  }
}

}  // namespace voxa::media
