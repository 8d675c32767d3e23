/*
 * Drains a video queue and passes H.264 frames to the recorder at the pace of their timestamps.
 * runRecordingLoop() pops frames until running is cleared, recordVideoFrame() filters and counts
 * them, and paceDelayMs() works out the wait from a base pair of tick and timestamp kept in
 * RecordingState.
 */
#include "record/record_loop.h"

#include "protocol/packet.h"

namespace voxa::record {

using voxa::protocol::PacketHeader;

namespace {
constexpr int kEmptyQueuePollMs = 8;
constexpr int32_t kMinPaceMs = 11;
constexpr int32_t kMaxPaceMs = 499;
}  // namespace

int paceDelayMs(RecordingState& state, uint32_t now, uint32_t ts) {
  if (state.paceBaseTimestamp == 0 || state.paceBaseTick == 0 || now < state.paceBaseTick ||
      ts < state.paceBaseTimestamp) {
    state.paceBaseTick = now;
    state.paceBaseTimestamp = ts;
  }
  // Timestamp advance minus clock advance: 60 ms of timestamp against 20 ms elapsed gives a wait
  // of 40. The signed cast makes a late frame negative, which ends as 0.
  const auto wait = static_cast<int32_t>((ts - state.paceBaseTimestamp) - (now - state.paceBaseTick));
  return wait >= kMinPaceMs && wait <= kMaxPaceMs ? wait : 0;
}

void recordVideoFrame(RecordingState& state, Recorder& recorder, Clock& clock, int slot,
                      const uint8_t* packet, int32_t size) {
  if (size < voxa::protocol::kHeaderSize) return;
  const PacketHeader header(packet);
  // Noted before the codec and key frame checks, so skipped packets update it too.
  state.lastStatusN.store(header.statusN());
  if (header.codecId() != voxa::protocol::CODEC_H264) return;
  if (state.awaitKeyFrame && header.frameKind() != 0) return;
  state.awaitKeyFrame = false;
  if (const int wait = paceDelayMs(state, clock.tickMs(), header.timestampMs())) clock.sleepMs(wait);
  state.videoFrameCount.fetch_add(1);
  recorder.writeVideoFrame(slot, packet, size);
}

void runRecordingLoop(const std::atomic<bool>& running, media::FrameQueue& videoQueue, RecordingState& state,
                      Recorder& recorder, Clock& clock, int slot) {
  while (running.load()) {
    auto frame = videoQueue.pop();
    if (!frame) {
      clock.sleepMs(kEmptyQueuePollMs);
      continue;
    }
    recordVideoFrame(state, recorder, clock, slot, frame->data.get(), frame->size);
  }
}

}  // namespace voxa::record
