// The recording thread of a channel: takes video frames from the channel's video queue, paces
// them to their timestamps and counts them, and hands them to the recorder.
#pragma once

#include <atomic>
#include <cstdint>

#include "clock/clock.h"
#include "media/frame_queue.h"
#include "record/recorder.h"
#include "record/recording_state.h"

namespace voxa::record {

// How long to hold a frame back so frames leave at the pace of their timestamps. Keeps the base
// pair (tick, timestamp) of `state` up to date. Returns the milliseconds to sleep (0: none).
int paceDelayMs(RecordingState& state, uint32_t nowTick, uint32_t timestampMs);

// Recording thread of slot `slot` (1..4): one video frame (clear header + payload). Notes its
// statusN, skips frames of other codecs and everything before the first key frame, paces, counts
// it, hands it to `recorder`.
void recordVideoFrame(RecordingState& state, Recorder& recorder, Clock& clock, int slot,
                      const uint8_t* packet, int32_t size);

// Recording thread of slot `slot`: takes frames from `videoQueue` while `running` is set, polling
// every 8 ms while the queue is empty.
void runRecordingLoop(const std::atomic<bool>& running, media::FrameQueue& videoQueue, RecordingState& state,
                      Recorder& recorder, Clock& clock, int slot);

}  // namespace voxa::record
