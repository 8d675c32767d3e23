#include "record/record_loop.h"

#include "protocol/packet.h"

namespace voxa::record {

using voxa::protocol::PacketHeader;

namespace {
constexpr int kEmptyQueuePollMs = 8;
constexpr int32_t kMinPaceMs = 11;
constexpr int32_t kMaxPaceMs = 499;
}  // namespace

int paceDelayMs(app::DeviceChannel& channel, uint32_t now, uint32_t ts) {
  if (channel.paceBaseTimestamp == 0 || channel.paceBaseTick == 0 || now < channel.paceBaseTick ||
      ts < channel.paceBaseTimestamp) {
    channel.paceBaseTick = now;
    channel.paceBaseTimestamp = ts;
  }
  const auto wait = static_cast<int32_t>((ts - channel.paceBaseTimestamp) - (now - channel.paceBaseTick));
  return wait >= kMinPaceMs && wait <= kMaxPaceMs ? wait : 0;
}

void recordVideoFrame(app::DeviceChannel& channel, app::CoreServices& services, const uint8_t* packet,
                      int32_t size) {
  if (size < voxa::protocol::kHeaderSize) return;
  const PacketHeader header(packet);
  channel.lastStatusN.store(header.statusN());
  if (header.codecId() != voxa::protocol::CODEC_H264) return;
  if (channel.awaitKeyFrame && header.frameKind() != 0) return;
  channel.awaitKeyFrame = false;
  if (const int wait = paceDelayMs(channel, services.clock.tickMs(), header.timestampMs())) {
    services.clock.sleepMs(wait);
  }
  channel.videoFrameCount.fetch_add(1);
  services.recorder.writeVideoFrame(channel.slot, packet, size);
}

void runRecordingLoop(app::DeviceChannel& channel, app::CoreServices& services) {
  while (channel.running.load()) {
    auto frame = channel.videoQueue.pop();
    if (!frame) {
      services.clock.sleepMs(kEmptyQueuePollMs);
      continue;
    }
    recordVideoFrame(channel, services, frame->data.get(), frame->size);
  }
  channel.recordingThread.alive.store(false);
}

}  // namespace voxa::record
