#include "voxacam/source_clock.h"

namespace voxa::voxacam {

uint32_t SourceClock::stamp(std::optional<int64_t> ptsUs, uint32_t deviceMs) {
  if (!ptsUs) return deviceMs;
  if (origin_) {
    const int64_t sinceOriginMs = (*ptsUs - origin_->ptsUs) / 1000;
    const int64_t stamp = origin_->deviceMs + sinceOriginMs;
    if (sinceOriginMs >= 0 && stamp <= static_cast<int64_t>(deviceMs) + kAheadMs)
      return static_cast<uint32_t>(stamp);
  }
  // The first packet, or the source's clock jumped: it counts from the device's time now.
  origin_ = Origin{*ptsUs, deviceMs};
  return deviceMs;
}

}  // namespace voxa::voxacam
