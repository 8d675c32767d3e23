// Fuzzes the recorder's reading of camera video: Annex-B splitting into NAL units and the
// sequence parameter set parser, on every unit the split finds (as an SPS whatever its type, so
// the bit reader sees every kind of garbage).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "record/nal_units.h"

using namespace voxa::record;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<NalUnit> units;
  splitNalUnits(data, size, units);
  for (const NalUnit& unit : units) {
    if (unit.size == 0 || unit.data < data || unit.data + unit.size > data + size) std::abort();
    std::vector<uint8_t> asSps(unit.data, unit.data + unit.size);
    asSps[0] = static_cast<uint8_t>((asSps[0] & 0xE0) | NAL_SPS);
    if (const auto sps = parseSps(asSps.data(), asSps.size())) {
      if (sps->width < 0 || sps->height < 0) std::abort();
    }
    (void)parseSps(unit.data, unit.size);
  }
  return 0;
}
