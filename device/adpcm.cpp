/*
 * Packs 16-bit samples into 4-bit ADPCM codes and generates a sine tone to feed them. The encoder
 * tracks the state a decoder will have, because encodeSample tries codes through decodeAdpcmCode
 * and then advances its own state with the winner. Samples must therefore be encoded in the order
 * they are played.
 */
#include "device/adpcm.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <numbers>

namespace voxa::device {
namespace {

constexpr std::array<int, 89> kStepSizes = {
    7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
    31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
    130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
    544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
    2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

constexpr std::array<int, 8> kIndexSteps = {-1, -1, -1, -1, 2, 4, 6, 8};

}  // namespace

int16_t decodeAdpcmCode(AdpcmState& state, uint8_t code) {
  const int step = kStepSizes[state.stepIndex];
  // With step 7 and code 3 this is 21 / 4 + 7 / 8 = 5 + 0 in whole numbers.
  int difference = step * (code & 7) / 4 + step / 8;
  if (code & 8) difference = -difference;
  state.predictor = std::clamp(state.predictor + difference, -32768, 32767);
  // Small magnitudes (0 to 3) shrink the step and large ones grow it; the clamp keeps the index
  // inside the table.
  state.stepIndex = std::clamp(state.stepIndex + kIndexSteps[code & 7], 0, 88);
  return static_cast<int16_t>(state.predictor);
}

uint8_t AdpcmEncoder::encodeSample(int16_t sample) {
  uint8_t best = 0;
  int bestError = 1 << 30;
  // Each trial works on a copy of the state; on a tie the lower code stays.
  for (uint8_t code = 0; code < 16; ++code) {
    AdpcmState trial = state_;
    const int error = std::abs(decodeAdpcmCode(trial, code) - sample);
    if (error < bestError) {
      bestError = error;
      best = code;
    }
  }
  decodeAdpcmCode(state_, best);
  return best;
}

void AdpcmEncoder::encode(const int16_t* samples, size_t count, uint8_t* out) {
  // Two samples share a byte, the earlier in the high half; an odd last sample is left out.
  for (size_t i = 0; i + 1 < count; i += 2) {
    const uint8_t high = encodeSample(samples[i]);
    const uint8_t low = encodeSample(samples[i + 1]);
    out[i / 2] = static_cast<uint8_t>(high << 4 | low);
  }
}

void ToneGenerator::fill(int16_t* samples, size_t count) {
  for (size_t i = 0; i < count; ++i, ++sampleIndex_) {
    // Taking the index within one second keeps the phase small, and a whole number of hertz wraps
    // without a jump.
    const double phase = 2 * std::numbers::pi * frequencyHz_ *
                         static_cast<double>(sampleIndex_ % kAudioSampleRate) / kAudioSampleRate;
    samples[i] = static_cast<int16_t>(std::lround(amplitude_ * std::sin(phase)));
  }
}

}  // namespace voxa::device
