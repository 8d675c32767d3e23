// 4-bit IMA ADPCM to signed 16-bit samples, with the multiplication-form difference the cameras'
// encoders use (its rounding differs from the bit-by-bit form, so a decoder of the other form
// drifts away from the encoder's state).
#pragma once

#include <cstdint>

namespace voxa::media {

class AdpcmDecoder {
 public:
  // Owner thread: decodes the 2 * `count` codes of `input` (high nibble of each byte first) into
  // `output`, which has room for 2 * `count` samples. A count below 1 does nothing. The state
  // carries over to the next call.
  void decodeAdpcm(const uint8_t* input, int count, int16_t* output);

  int32_t predictor() const { return predictor_; }
  int32_t stepIndex() const { return stepIndex_; }

 private:
  int16_t decodeCode(uint8_t code);

  // Owner thread only.
  int32_t predictor_ = 0;  // last output sample, -32768..32767
  int32_t stepIndex_ = 0;  // index into the step table, 0..88
};

}  // namespace voxa::media
