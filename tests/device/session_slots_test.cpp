// The camera's session slots: logged-in viewers and sessions still awaiting their login apart.
#include "device/session_slots.h"

#include <gtest/gtest.h>

namespace voxa::device {
namespace {

struct AdmitCase {
  const char* name;
  SlotCounts counts;
  Admission admission;
};

class SessionSlotsAdmit : public ::testing::TestWithParam<AdmitCase> {};

TEST_P(SessionSlotsAdmit, StrangersNeverTakeAViewersSlot) {
  EXPECT_EQ(admitNewSession(GetParam().counts), GetParam().admission) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionSlotsAdmit,
    ::testing::Values(AdmitCase{"empty", {0, 0}, Admission::kAdmit},
                      // sessions that never log in hold only their own small count: a newer one
                      // pushes out the oldest of them ...
                      AdmitCase{"strangers_hold_their_count",
                                {0, kMaxSessionsAwaitingLogin},
                                Admission::kReplaceOldestAwaitingLogin},
                      // ... and a viewer's session gets in beside them
                      AdmitCase{"viewers_beside_strangers",
                                {kMaxSessionsPerDevice - 1, kMaxSessionsAwaitingLogin - 1},
                                Admission::kAdmit},
                      AdmitCase{"all_viewer_slots_taken", {kMaxSessionsPerDevice, 0}, Admission::kRefuse}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionSlotsLogin, ASessionLosesItsSlotTenSecondsAfterItWasAcceptedWithoutLogin) {
  const struct {
    int64_t ageMs;
    bool overdue;
  } cases[] = {{0, false}, {9999, false}, {10000, true}, {60000, true}};
  for (const auto& c : cases) EXPECT_EQ(loginOverdue(1000, 1000 + c.ageMs), c.overdue) << c.ageMs;
}

}  // namespace
}  // namespace voxa::device
