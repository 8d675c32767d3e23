/*
 * Carries one device session over a P2P handle, splitting the control channel into packets and
 * passing media and status calls through to the library. Calls that may come from other threads
 * are bracketed by enter() and leave(), and close() waits for that count to reach zero before it
 * gives the handle back. receive() and discard() skip the count because they share the control
 * thread with close(). A partly read prefix survives between receive() calls.
 */
#include "device/p2p_session_port.h"

#include <algorithm>
#include <thread>

#include "fault_hooks.h"
#include "p2p/p2p_api.h"

namespace voxa::device {

namespace {
// As long as a viewer waits for the login: a viewer that never starts the exchange is let go then.
constexpr uint32_t kAuthenticateWaitMs = 10000;
}  // namespace

P2pSessionPort::P2pSessionPort(int32_t handle, const std::atomic<bool>* running)
    : handle_(handle), running_(running) {}

P2pSessionPort::~P2pSessionPort() { close(); }

// Counts itself in before looking at closing_, while close() sets closing_ before looking at the
// count. Whichever comes first, either the caller sees the closing or close() sees the caller;
// checking first would leave a gap between the two.
bool P2pSessionPort::enter() {
  users_.fetch_add(1);
  if (!closing_.load()) return true;
  users_.fetch_sub(1);
  return false;
}

void P2pSessionPort::leave() { users_.fetch_sub(1); }

protocol::ReceivedPacket P2pSessionPort::receive(uint8_t* buf, int32_t bufSize, uint32_t waitMs) {
  protocol::ReceivedPacket packet;
  if (closing_.load()) {
    packet.status = protocol::ReceiveStatus::SessionEnded;
    packet.result = P2P_ERROR_SESSION_CLOSED_CALLED;
    return packet;
  }
  // The prefix is awaited with one plain time-out per call, keeping what arrived, so that the
  // session's timed work runs between reads; the packet itself is then read whole.
  int32_t size = protocol::kPrefixSize - prefixBytes_;
  const int32_t result = P2P_Read(handle_, protocol::kControlChannel,
                                  reinterpret_cast<char*>(prefix_.data() + prefixBytes_), &size, waitMs);
  // A time-out can still deliver some bytes: if 3 arrive now, the next call asks only for the rest
  // and appends them.
  prefixBytes_ += std::max(size, 0);
  if (protocol::isSessionEnd(result)) {
    packet.status = protocol::ReceiveStatus::SessionEnded;
    packet.result = result;
    return packet;
  }
  if (prefixBytes_ < protocol::kPrefixSize) return packet;
  prefixBytes_ = 0;
  packet.type = prefix_[3];
  packet.length = protocol::packetLength(prefix_.data());
  // The payload stays unread in the channel, so the caller must discard() packet.length bytes
  // before the next receive(), or payload bytes would be taken for a prefix.
  if (packet.length > static_cast<uint32_t>(bufSize)) {
    packet.status = protocol::ReceiveStatus::Oversized;
    return packet;
  }
  int32_t count = static_cast<int32_t>(packet.length);
  const int32_t readResult = protocol::readExact(handle_, running_, protocol::kControlChannel, buf, &count,
                                                 protocol::kReadTimeoutMs);
  if (protocol::isSessionEnd(readResult)) {
    packet.status = protocol::ReceiveStatus::SessionEnded;
    packet.result = readResult;
    return packet;
  }
  if (readResult < 0 || count <= 0) return packet;
  packet.status = protocol::ReceiveStatus::Packet;
  packet.count = count;
  return packet;
}

void P2pSessionPort::discard(uint32_t size) {
  uint8_t scratch[protocol::kControlBufferSize];
  while (size > 0 && running_->load()) {
    int32_t count = static_cast<int32_t>(std::min<uint32_t>(size, sizeof scratch));
    const int32_t result = protocol::readExact(handle_, running_, protocol::kControlChannel, scratch, &count,
                                               protocol::kReadTimeoutMs);
    // A time-out is no reason to stop: what did arrive is subtracted and the loop goes on until
    // size reaches 0 or running_ clears.
    if (result < 0 && result != P2P_ERROR_TIME_OUT) return;
    size -= static_cast<uint32_t>(std::max(count, 0));
  }
}

int32_t P2pSessionPort::write(uint8_t channel, const std::vector<uint8_t>& packet) {
  if (!enter()) return P2P_ERROR_SESSION_CLOSED_CALLED;
  const int32_t result = P2P_Write(handle_, channel, reinterpret_cast<const char*>(packet.data()),
                                   static_cast<int32_t>(packet.size()));
  leave();
  return result;
}

uint32_t P2pSessionPort::backlog(uint8_t channel) {
  uint32_t bytes = 0;
  if (!enter()) return 0;
  P2P_Check_Buffer(handle_, channel, &bytes);
  leave();
  return bytes;
}

uint32_t P2pSessionPort::pathRate() {
  P2P_SessionInfo info{};
  if (!enter()) return 0;
  const int32_t result = P2P_Check(handle_, &info);
  leave();
  return result == 0 ? P2P_Info_Rate(&info) : 0;
}

void P2pSessionPort::close() {
  closing_.store(true);
  while (users_.load() > 0) std::this_thread::yield();
  // The exchange lets only the first call close the handle, so the destructor may follow an
  // explicit close().
  if (!closed_.exchange(true)) P2P_Close(handle_);
}

int32_t P2pSessionPort::authenticate(const std::string& code) {
  if (!enter()) return P2P_ERROR_SESSION_CLOSED_CALLED;
  const int32_t result =
      P2P_Authenticate(handle_, code.data(), static_cast<int32_t>(code.size()), kAuthenticateWaitMs);
  leave();
  return result;
}

void P2pSessionPort::goSilent() {
  if (!enter()) return;
  p2p::internal::silenceSession(handle_);
  leave();
}

}  // namespace voxa::device
