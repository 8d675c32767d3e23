#include "device/bitrate_governor.h"

#include <algorithm>

namespace voxa::device {
namespace {

constexpr double kLowerAfterS = 0.5;  // between two cuts: the estimate needs a few round trips
constexpr double kRaiseAfterS = 1.0;  // between two raises: the path must stay faster this long
constexpr double kDeadBand = 0.05;    // changes smaller than this share are not worth a change
constexpr double kRaiseStep = 1.25;   // at most this much higher per raise
// At most this much lower per cut: an estimate taken early in a session, while the transport is
// still finding the path, can be far below what the path carries.
constexpr double kCutStep = 0.5;

}  // namespace

BitrateGovernor::BitrateGovernor(uint32_t maxBitsPerSecond)
    : max_(maxBitsPerSecond), target_(maxBitsPerSecond) {}

uint32_t BitrateGovernor::update(uint32_t pathBytesPerSecond, double nowS) {
  if (pathBytesPerSecond == 0) return 0;
  const double wanted = std::min(kShareOfPath * 8 * pathBytesPerSecond, static_cast<double>(max_));
  const double current = target_;
  const double sinceChange = nowS - lastChangeS_;
  double next = current;
  if (wanted < current * (1 - kDeadBand) && sinceChange >= kLowerAfterS) {
    next = std::max(wanted, current * kCutStep);
  } else if ((wanted > current * (1 + kDeadBand) || (wanted == max_ && current < max_)) &&
             sinceChange >= kRaiseAfterS) {
    next = std::min(wanted, current * kRaiseStep);
  }
  if (next == current) return 0;
  target_ = static_cast<uint32_t>(next);
  lastChangeS_ = nowS;
  return target_;
}

uint32_t BitrateGovernor::slowestPathRate(const std::vector<std::shared_ptr<DeviceSession>>& sessions) {
  uint32_t slowest = 0;
  for (const auto& session : sessions) {
    const uint32_t rate = session->streaming() ? session->pathRate() : 0;
    if (rate > 0 && (slowest == 0 || rate < slowest)) slowest = rate;
  }
  return slowest;
}

}  // namespace voxa::device
