#include "media/audio_loop.h"

namespace voxa::media {

namespace {
constexpr int kResumeThreshold = 10;  // frames needed to play on after the queue ran dry
constexpr int kLowWater = 2;          // playing pauses when no more than this many are queued
constexpr int kShortPauseMs = 4;
constexpr int kLongPauseMs = 8;
}  // namespace

void runAudioLoop(const std::atomic<bool>& running, FrameQueue& audioQueue, AudioSink& sink, Clock& clock,
                  int slot) {
  int threshold = kResumeThreshold;
  while (running.load()) {
    const int queued = audioQueue.frameCount();
    if (queued > threshold) {
      if (auto frame = audioQueue.pop()) sink.playAudioFrame(slot, frame->data.get(), frame->size);
    } else if (queued > kLowWater) {
      clock.sleepMs(kShortPauseMs);
      threshold = kLowWater;
    } else {
      clock.sleepMs(kLongPauseMs);
      threshold = kResumeThreshold;
    }
  }
}

}  // namespace voxa::media
