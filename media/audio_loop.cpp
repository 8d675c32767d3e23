#include "media/audio_loop.h"

namespace voxa::media {

namespace {
constexpr int kResumeThreshold = 10;  // frames needed to play on after the queue ran dry
constexpr int kLowWater = 2;          // playing pauses when no more than this many are queued
constexpr int kShortPauseMs = 4;
constexpr int kLongPauseMs = 8;
}  // namespace

void runAudioLoop(app::DeviceChannel& channel, app::CoreServices& services) {
  int threshold = kResumeThreshold;
  while (channel.running.load()) {
    const int queued = channel.audioQueue.frameCount();
    if (queued > threshold) {
      if (auto frame = channel.audioQueue.pop()) {
        services.audio.playAudioFrame(channel.slot, frame->data.get(), frame->size);
      }
    } else if (queued > kLowWater) {
      services.clock.sleepMs(kShortPauseMs);
      threshold = kLowWater;
    } else {
      services.clock.sleepMs(kLongPauseMs);
      threshold = kResumeThreshold;
    }
  }
  channel.audioThread.alive.store(false);
}

}  // namespace voxa::media
