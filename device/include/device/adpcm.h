// Device audio: a sine tone as 8 kHz mono 16-bit samples, and an IMA ADPCM encoder whose
// reconstruction follows the viewer's decoder exactly (multiplication-form difference), so the
// decoder reproduces the tone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace voxa::device {

constexpr int kAudioSampleRate = 8000;
constexpr int kAdpcmBlockBytes = 160;
constexpr int kSamplesPerBlock = 2 * kAdpcmBlockBytes;  // 320 samples: 40 ms at 8 kHz
constexpr int kAudioFrameMs = 1000 * kSamplesPerBlock / kAudioSampleRate;

struct AdpcmState {
  int predictor = 0;  // -32768 .. 32767
  int stepIndex = 0;  // 0 .. 88
};

// Any thread. Decodes one 4-bit code the way the viewer does and advances `state`.
int16_t decodeAdpcmCode(AdpcmState& state, uint8_t code);

// Owner's thread. Encodes samples to codes, two per byte, high nibble first. Each code is the one
// whose decoded value comes closest to the input, so encoder and decoder states stay equal.
class AdpcmEncoder {
 public:
  // Owner's thread. `count` samples (even) into count / 2 bytes at `out` (caller's buffers).
  void encode(const int16_t* samples, size_t count, uint8_t* out);
  // Owner's thread. The state a decoder has after the codes encoded so far.
  const AdpcmState& state() const { return state_; }

 private:
  uint8_t encodeSample(int16_t sample);
  AdpcmState state_;
};

// Owner's thread. A continuous sine tone at 8 kHz.
class ToneGenerator {
 public:
  ToneGenerator(int frequencyHz, int amplitude) : frequencyHz_(frequencyHz), amplitude_(amplitude) {}
  // Owner's thread. The next `count` samples of the tone into the caller's buffer.
  void fill(int16_t* samples, size_t count);

 private:
  int frequencyHz_;
  int amplitude_;
  uint64_t sampleIndex_ = 0;
};

}  // namespace voxa::device
