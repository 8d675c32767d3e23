// How strongly one tone sounds in a stretch of recorded samples (a Goertzel filter), for tests
// that listen to what was played.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace voxa::testing {

// Power of `frequency` in samples [from, from + count) of `s`, recorded at `rate` samples/s; a
// full-scale sine gives about 0.25, silence 0.
inline double tonePower(const std::vector<int16_t>& s, size_t from, size_t count, double frequency,
                        double rate = 8000) {
  const double w = 2 * std::numbers::pi * frequency / rate;
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = from; i < from + count && i < s.size(); ++i) {
    const double s0 = s[i] / 32768.0 + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - c * s1 * s2) / (static_cast<double>(count) * count);
}

}  // namespace voxa::testing
