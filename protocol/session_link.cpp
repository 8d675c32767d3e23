/*
 * Keeps the session key behind one lock, so a caller gets a whole copy and can use it after the
 * lock is released.
 */
#include "protocol/session_link.h"

#include <cstring>

namespace voxa::protocol {

std::array<uint8_t, kSessionKeyBufferSize> SessionLink::copyKey() const {
  std::lock_guard lock(keyLock_);
  return sessionKey_;
}

void SessionLink::setKey(const uint8_t* key16) {
  std::lock_guard lock(keyLock_);
  std::memcpy(sessionKey_.data(), key16, kSessionKeySize);
}

void SessionLink::clearKey() {
  std::lock_guard lock(keyLock_);
  sessionKey_.fill(0);
}

}  // namespace voxa::protocol
