#include "app/device_channel.h"

#include <cstring>
#include <string_view>
#include <system_error>

namespace voxa::app {

int slotNamed(const std::string& name) {
  for (const auto& c : kSlots) {
    if (name == c.name) return c.slot;
  }
  return 0;
}

std::array<uint8_t, kIdentitySize> DeviceChannel::identity() const {
  std::lock_guard lock(identityLock_);
  return deviceIdentity_;
}

void DeviceChannel::setIdentity(const uint8_t* bytes16) {
  std::lock_guard lock(identityLock_);
  std::memcpy(deviceIdentity_.data(), bytes16, kIdentitySize);
}

void DeviceChannel::resetStatistics() {
  recording_.videoFrameCount.store(0);
  framesAtLastTick_.store(0);
  media_.bitrateKbps.store(0.0f);
  recording_.lastStatusN.store(0);
}

void DeviceChannel::setRoute(uint8_t mode, uint32_t remoteIp, uint16_t remotePort) {
  mode_.store(mode);
  remoteIp_.store(remoteIp);
  remotePort_.store(remotePort);
}

bool DeviceChannel::countRelaySecond(int32_t limit) {
  if (relaySeconds_.load() < 0) return false;
  if (relaySeconds_.fetch_add(1) + 1 < limit) return false;
  relaySeconds_.store(-1);
  return true;
}

void DeviceChannel::clearLogin() {
  loginOk_.store(false);
  handshakeDone_.store(false);
}

void DeviceChannel::loginAccepted() {
  // The flags go up after the key, so whoever sees loginOk also sees the key.
  loginOk_.store(true);
  handshakeDone_.store(true);
  cancellation_.notify();
}

void DeviceChannel::loginRefused() {
  handshakeDone_.store(true);
  cancellation_.notify();
}

bool DeviceChannel::waitForLogin(std::chrono::milliseconds timeout) {
  // The control reader ends with the session: no answer can come after that.
  cancellation_.waitFor([this] { return loginAnswered() || !workerAlive(Worker::ControlReader); }, timeout);
  return loggedIn() && !cancellation_.cancelled();
}

bool DeviceChannel::WorkerHold::spawn(Worker which, std::function<void()> body) {
  const auto index = static_cast<size_t>(which);
  std::atomic<bool>& alive = channel_.workerAlive_[index];
  DeviceChannel& channel = channel_;
  alive.store(true);
  try {
    channel.workers_[index] = std::thread([&channel, &alive, body = std::move(body)] {
      body();
      alive.store(false);
      // The login wait ends early when the control reader ends with the session.
      channel.cancellation_.notify();
    });
    return true;
  } catch (const std::system_error&) {
    alive.store(false);
    return false;
  }
}

void DeviceChannel::WorkerHold::joinAll() {
  for (std::thread& worker : channel_.workers_) {
    if (worker.joinable()) worker.join();
  }
}

bool DeviceChannel::workerAlive(Worker which) const {
  return workerAlive_[static_cast<size_t>(which)].load();
}

bool DeviceChannel::anyWorkerAlive() const {
  for (const auto& alive : workerAlive_) {
    if (alive.load()) return true;
  }
  return false;
}

bool DeviceChannel::launchConnectionThread(std::function<void()> body) {
  if (connectionThread_.joinable()) connectionThread_.join();  // its end was handled: it is done
  cancellation_.reset();
  connectionThreadAlive_.store(true);
  try {
    connectionThread_ = std::thread([this, body = std::move(body)] {
      body();
      connectionThreadAlive_.store(false);
      cancellation_.notify();  // a stop procedure may wait for this end
    });
    return true;
  } catch (const std::system_error&) {
    connectionThreadAlive_.store(false);
    cancellation_.notify();
    return false;
  }
}

bool DeviceChannel::launchStopThread(std::function<void()> body) {
  if (stopThread_.joinable()) stopThread_.join();  // its end was handled: it is done
  try {
    stopThread_ = std::thread(std::move(body));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void DeviceChannel::joinProcedureThreads() {
  if (connectionThread_.joinable()) connectionThread_.join();
  if (stopThread_.joinable()) stopThread_.join();
}

void DeviceChannel::waitForConnectionEnd() {
  cancellation_.waitUntil([this] { return !connectionThreadAlive_.load(); });
}

uint32_t DeviceChannel::framesSinceLastTick() {
  const uint32_t frames = recording_.videoFrameCount.load();
  return frames - framesAtLastTick_.exchange(frames);
}

bool DeviceChannel::countTickWithoutFrames(uint32_t limit) {
  if (noSignalTicks_.fetch_add(1) + 1 < limit) return false;
  noSignalTicks_.store(0);
  return true;
}

bool identityHasPanTilt(const uint8_t* identity, int size) {
  static constexpr std::string_view kPrefixes[] = {"QDKN", "HZOR-ES", "HZOR-ESR", "HZOR-JS", "HZOR-JSR"};
  for (std::string_view prefix : kPrefixes) {
    if (static_cast<int>(prefix.size()) <= size && std::memcmp(identity, prefix.data(), prefix.size()) == 0) {
      return true;
    }
  }
  return false;
}

std::string dottedAddress(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
         std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF);
}

}  // namespace voxa::app
