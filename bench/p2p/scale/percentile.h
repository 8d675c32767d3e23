// Percentiles of a sample by the nearest-rank rule: the smallest value with at least p % of the
// sample at or below it.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace voxa::bench {

// p in (0, 100]; 0 for an empty sample. Sorts `values`.
inline double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
  const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return values[std::min(index, values.size() - 1)];
}

}  // namespace voxa::bench
