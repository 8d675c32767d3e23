// The live encoder's bit rate chosen from the path's estimate: prompt cuts (at most by half at a
// time), raises a step at a time, nothing for small changes.
#include "device/bitrate_governor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voxa::device {
namespace {

struct Step {
  double atS;
  uint32_t pathBytesPerSecond;
  uint32_t expectedTarget;  // bits per second after the update
};

struct GovernorCase {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const GovernorCase& c, std::ostream* os) { *os << c.name; }

class GovernorTest : public ::testing::TestWithParam<GovernorCase> {};

TEST_P(GovernorTest, FollowsThePathSmoothly) {
  BitrateGovernor governor(4'000'000);
  for (const Step& s : GetParam().steps) {
    const uint32_t before = governor.target();
    const uint32_t changed = governor.update(s.pathBytesPerSecond, s.atS);
    EXPECT_EQ(governor.target(), s.expectedTarget) << "at " << s.atS << " s";
    EXPECT_EQ(changed, s.expectedTarget == before ? 0u : s.expectedTarget) << "at " << s.atS << " s";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GovernorTest,
    ::testing::Values(
        GovernorCase{"unknown_rate_keeps_the_cap", {{0, 0, 4'000'000}, {5, 0, 4'000'000}}},
        // 1 Mbit/s path: 85 % is 850 kbit/s, reached by halving every half second.
        GovernorCase{"cuts_at_most_by_half_per_half_second",
                     {{0, 125'000, 2'000'000},
                      {0.2, 125'000, 2'000'000},
                      {0.5, 125'000, 1'000'000},
                      {1.0, 125'000, 850'000},
                      {1.5, 125'000, 850'000}}},
        GovernorCase{"small_changes_are_ignored",
                     {{0, 500'000, 3'400'000}, {2, 520'000, 3'400'000}, {4, 480'000, 3'400'000}}},
        // After a cut the path recovers: up by at most a quarter per second, never over the cap.
        GovernorCase{"raises_a_quarter_per_second_up_to_the_cap",
                     {{0, 250'000, 2'000'000},
                      {0.5, 150'000, 1'020'000},
                      {1.0, 1'000'000, 1'020'000},
                      {1.5, 1'000'000, 1'275'000},
                      {2.5, 1'000'000, 1'593'750},
                      {10, 1'000'000, 1'992'187},
                      {20, 1'000'000, 2'490'233},
                      {30, 1'000'000, 3'112'791},
                      {40, 1'000'000, 3'890'988},
                      {50, 1'000'000, 4'000'000}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace voxa::device
