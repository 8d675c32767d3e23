// The device's media timestamps taken from the source's: every stream of one opening shares the
// origin of its first packet, placed at the device clock's time then, so that sound and pictures
// keep the source's relation and the stamps go on where the last opening left off. Pure logic.
#pragma once

#include <cstdint>
#include <optional>

namespace voxa::voxacam {

class SourceClock {
 public:
  // Owner's thread. A packet stamped `ptsUs` (microseconds of the source's clock; nothing when it
  // has none) arriving at device time `deviceMs`: the stamp to send. A source stamp that jumps
  // backwards, or forward past the device clock by more than kAheadMs, starts a new origin there.
  uint32_t stamp(std::optional<int64_t> ptsUs, uint32_t deviceMs);
  // Owner's thread. A new opening: the next packet sets the origin again.
  void restart() { origin_.reset(); }

  static constexpr int64_t kAheadMs = 2000;

 private:
  struct Origin {
    int64_t ptsUs;
    uint32_t deviceMs;
  };
  std::optional<Origin> origin_;
};

}  // namespace voxa::voxacam
