// The audio thread of a channel: takes queued audio frames and hands them to the audio sink,
// holding back while the queue runs low so playback does not stutter frame by frame.
#pragma once

#include <atomic>

#include "clock/clock.h"
#include "media/audio_sink.h"
#include "media/frame_queue.h"

namespace voxa::media {

// Audio thread of slot `slot` (1..4): plays from `audioQueue` into `sink` while `running` is set.
// Frames still queued when it ends stay queued.
void runAudioLoop(const std::atomic<bool>& running, FrameQueue& audioQueue, AudioSink& sink, Clock& clock,
                  int slot);

}  // namespace voxa::media
