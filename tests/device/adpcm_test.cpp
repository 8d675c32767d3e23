// The device's ADPCM must decode, with the viewer's multiplication-form decoder, to the tone it encoded.
#include "device/adpcm.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

namespace voxa::device {
namespace {

// The viewer's decoder written out independently from the device code: difference =
// step * (code & 7) / 4 + step / 8, high nibble first, state carried across blocks.
class ViewerDecoder {
 public:
  std::vector<int16_t> decode(const uint8_t* bytes, size_t n) {
    std::vector<int16_t> out;
    for (size_t i = 0; i < n; ++i) {
      out.push_back(step(bytes[i] >> 4));
      out.push_back(step(bytes[i] & 0x0F));
    }
    return out;
  }

 private:
  int16_t step(int code) {
    static const int kSteps[89] = {
        7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
        31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
        130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
        544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
        2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
        9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
    static const int kIndex[8] = {-1, -1, -1, -1, 2, 4, 6, 8};
    const int s = kSteps[index_];
    int diff = s * (code & 7) / 4 + s / 8;
    if (code & 8) diff = -diff;
    predictor_ = std::max(-32768, std::min(32767, predictor_ + diff));
    index_ = std::max(0, std::min(88, index_ + kIndex[code & 7]));
    return static_cast<int16_t>(predictor_);
  }
  int predictor_ = 0;
  int index_ = 0;
};

TEST(AdpcmTest, DecoderExampleFromTheInitialState) {
  AdpcmState state;
  EXPECT_EQ(decodeAdpcmCode(state, 7), 12);
  EXPECT_EQ(state.stepIndex, 8);
  EXPECT_EQ(decodeAdpcmCode(state, 15), -18);
  EXPECT_EQ(state.stepIndex, 16);
}

struct ToneCase {
  int hz;
  int amplitude;
  double minSnrDb;  // 4-bit ADPCM loses accuracy as the tone nears half the sample rate
};

void PrintTo(const ToneCase& c, std::ostream* os) { *os << c.hz << " Hz"; }

class AdpcmToneTest : public ::testing::TestWithParam<ToneCase> {};

TEST_P(AdpcmToneTest, ViewerDecoderReproducesTheTone) {
  ToneGenerator tone(GetParam().hz, GetParam().amplitude);
  AdpcmEncoder encoder;
  ViewerDecoder decoder;
  double signal = 0, noise = 0;
  // One second in 25 frames of one 160-byte block each.
  for (int frame = 0; frame < 25; ++frame) {
    std::array<int16_t, kSamplesPerBlock> samples{};
    tone.fill(samples.data(), samples.size());
    std::array<uint8_t, kAdpcmBlockBytes> block{};
    encoder.encode(samples.data(), samples.size(), block.data());
    const auto decoded = decoder.decode(block.data(), block.size());
    ASSERT_EQ(decoded.size(), samples.size());
    if (frame == 0) continue;  // the step size is still adapting
    for (size_t i = 0; i < samples.size(); ++i) {
      signal += double(samples[i]) * samples[i];
      noise += double(samples[i] - decoded[i]) * (samples[i] - decoded[i]);
    }
  }
  const double snrDb = 10 * std::log10(signal / noise);
  EXPECT_GT(snrDb, GetParam().minSnrDb) << GetParam().hz << " Hz";
}

INSTANTIATE_TEST_SUITE_P(Tones, AdpcmToneTest,
                         ::testing::Values(ToneCase{440, 8000, 25}, ToneCase{1000, 8000, 18},
                                           ToneCase{2000, 4000, 15}, ToneCase{100, 30000, 35}));

}  // namespace
}  // namespace voxa::device
