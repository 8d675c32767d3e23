// A live encoder's bit rate, chosen from the transport's estimate of what the path carries: about
// 85 % of the slowest streaming session's rate, so that frames leave without queueing. Lowered
// promptly when the path slows, raised a step at a time once it has stayed faster, never changed
// on every frame. Pure logic fed with time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "device/device_session.h"

namespace voxa::device {

// Not thread-safe: owned by the media thread.
class BitrateGovernor {
 public:
  static constexpr double kShareOfPath = 0.85;

  // `maxBitsPerSecond`: the encoder's own cap, where the governor starts.
  explicit BitrateGovernor(uint32_t maxBitsPerSecond);

  // `pathBytesPerSecond`: the slowest streaming session's estimate (0: unknown) at `nowS`.
  // Returns the new cap in bits per second when the encoder should change, 0 to keep it.
  uint32_t update(uint32_t pathBytesPerSecond, double nowS);

  // Moves `source`'s cap (anything with setBitrate(bits per second) -> bool) toward the slowest of
  // the streaming `sessions` (those that know their path's rate); returns the new cap when it
  // changed, 0 otherwise.
  template <typename Source>
  uint32_t follow(const std::vector<std::shared_ptr<DeviceSession>>& sessions, Source& source, double nowS) {
    const uint32_t cap = update(slowestPathRate(sessions), nowS);
    if (cap == 0 || !source.setBitrate(cap)) return 0;
    return cap;
  }

  // The lowest path rate among the streaming sessions that know theirs (bytes per second, 0: none).
  static uint32_t slowestPathRate(const std::vector<std::shared_ptr<DeviceSession>>& sessions);

  uint32_t target() const { return target_; }

 private:
  uint32_t max_;
  uint32_t target_;
  double lastChangeS_ = -1e9;
};

}  // namespace voxa::device
