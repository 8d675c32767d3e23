// Which viewer sessions a camera keeps. Anyone who knows the DID can open a session,
// but only a viewer that knows the security code logs in: sessions that have not logged in yet
// get a small count of their own, apart from the slots of logged-in viewers, and each is dropped
// when it has not logged in within kLoginDeadlineMs or a newer one needs its place. Pure logic.
#ifndef VOXA_DEVICE_SESSION_SLOTS_H
#define VOXA_DEVICE_SESSION_SLOTS_H

#include <cstdint>

#include "device/camera_settings.h"

namespace voxa::device {

constexpr int kMaxSessionsAwaitingLogin = 2;
constexpr int64_t kLoginDeadlineMs = 10000;

struct SlotCounts {
  int loggedIn = 0;
  int awaitingLogin = 0;
};

enum class Admission {
  kAdmit,
  kReplaceOldestAwaitingLogin,  // admitted; the oldest session awaiting its login gives way
  kRefuse,
};

// What becomes of a newly accepted session: refused only when every viewer slot is taken;
// sessions awaiting their login push out each other, never a logged-in viewer.
inline Admission admitNewSession(const SlotCounts& counts) {
  if (counts.loggedIn >= kMaxSessionsPerDevice) return Admission::kRefuse;
  if (counts.awaitingLogin >= kMaxSessionsAwaitingLogin) return Admission::kReplaceOldestAwaitingLogin;
  return Admission::kAdmit;
}

// Whether a session accepted at acceptedMs that has not logged in by nowMs loses its slot.
inline bool loginOverdue(int64_t acceptedMs, int64_t nowMs) { return nowMs - acceptedMs >= kLoginDeadlineMs; }

}  // namespace voxa::device

#endif  // VOXA_DEVICE_SESSION_SLOTS_H
