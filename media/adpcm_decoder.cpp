/*
 * Decodes 4-bit ADPCM codes into 16-bit samples, carrying the running sample and step index from
 * code to code and call to call, so input must arrive in stream order.
 */
#include "media/adpcm_decoder.h"

#include <algorithm>
#include <array>

namespace voxa::media {
namespace {

constexpr std::array<int32_t, 89> kStepSizes = {
    7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
    31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
    130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
    544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
    2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

constexpr std::array<int32_t, 8> kIndexSteps = {-1, -1, -1, -1, 2, 4, 6, 8};

}  // namespace

int16_t AdpcmDecoder::decodeCode(uint8_t code) {
  const int32_t step = kStepSizes[static_cast<size_t>(stepIndex_)];
  // With step 7, code 0x0F gives 7 * 7 / 4 + 7 / 8 = 12, which bit 3 turns into -12.
  int32_t difference = step * (code & 7) / 4 + step / 8;
  if (code & 8) difference = -difference;
  predictor_ = std::clamp(predictor_ + difference, -32768, 32767);
  // Magnitudes 4 to 7 raise the index and smaller ones lower it; the clamp keeps it inside the
  // 89-entry table.
  stepIndex_ = std::clamp(stepIndex_ + kIndexSteps[code & 7], 0, 88);
  return static_cast<int16_t>(predictor_);
}

// High nibble first; output needs room for 2 * count samples.
void AdpcmDecoder::decodeAdpcm(const uint8_t* input, int count, int16_t* output) {
  for (int i = 0; i < count; ++i) {
    *output++ = decodeCode(static_cast<uint8_t>(input[i] >> 4));
    *output++ = decodeCode(static_cast<uint8_t>(input[i] & 0x0F));
  }
}

}  // namespace voxa::media
