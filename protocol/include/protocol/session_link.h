// A device session as a channel's threads share it: the transport's session handle, the flag that
// keeps the workers going, and the session key every packet is protected with.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "protocol/packet.h"

namespace voxa::protocol {

class SessionLink {
 public:
  SessionLink() = default;
  SessionLink(const SessionLink&) = delete;
  SessionLink& operator=(const SessionLink&) = delete;

  // Transport session handle, -1 when none: written by the thread that opens or closes the
  // session, read by every sender and reader.
  std::atomic<int32_t> sessionHandle{-1};
  // Workers run while it is set: the start sequence sets it; closing the session and failed
  // starts clear it; readers poll it at least every kReadTimeoutMs.
  std::atomic<bool> running{false};

  // Any thread: a copy of the session key (the first kSessionKeySize bytes are used).
  std::array<uint8_t, kSessionKeyBufferSize> copyKey() const;
  // Any thread: stores the kSessionKeySize bytes at `key16` as the session key.
  void setKey(const uint8_t* key16);
  // Any thread: zeroes the session key.
  void clearKey();

 private:
  // Taken after a channel's worker lock and released before any transport call: nothing is
  // called while it is held.
  mutable std::mutex keyLock_;
  std::array<uint8_t, kSessionKeyBufferSize> sessionKey_{};  // guarded by keyLock_
};

}  // namespace voxa::protocol
