// SessionPort over a real transport session (device side of the P2P library).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "device/device_session.h"

namespace voxa::device {

class P2pSessionPort : public SessionPort {
 public:
  // Calling thread. Takes ownership of the session `handle`; `running` (owned by the caller, outliving
  // the port) stops a waiting receive within one read time-out when cleared.
  P2pSessionPort(int32_t handle, const std::atomic<bool>* running);
  ~P2pSessionPort() override;

  protocol::ReceivedPacket receive(uint8_t* buf, int32_t bufSize, uint32_t waitMs) override;
  void discard(uint32_t size) override;
  int32_t write(uint8_t channel, const std::vector<uint8_t>& packet) override;
  uint32_t backlog(uint8_t channel) override;
  uint32_t pathRate() override;
  void close() override;
  void goSilent() override;
  int32_t authenticate(const std::string& code) override;

 private:
  // A writer enters before it uses the handle and leaves after; close() waits until none is inside,
  // so a handle is never used after P2P_Close (when the library could hand it out again).
  bool enter();
  void leave();

  const int32_t handle_;
  const std::atomic<bool>* running_;
  std::array<uint8_t, protocol::kPrefixSize> prefix_{};  // control thread only
  int32_t prefixBytes_ = 0;                              // control thread only
  std::atomic<int> users_{0};
  std::atomic<bool> closing_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace voxa::device
