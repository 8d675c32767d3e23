// Where a channel's audio thread hands each audio frame; the program's audio player implements it.
#pragma once

#include <cstdint>

namespace voxa::media {

class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // Audio thread of `slot` (1..4): plays one frame (clear header + payload); the bytes stay the
  // caller's.
  virtual void playAudioFrame(int slot, const uint8_t* packet, int32_t size) = 0;
};

// No audio device: frames are taken from the queue and dropped.
class SilentAudioSink : public AudioSink {
 public:
  void playAudioFrame(int, const uint8_t*, int32_t) override {}
};

}  // namespace voxa::media
