/*
 * Keeps the state that a session's threads share, and starts and joins those threads. Identity and
 * route are copied whole under locks of their own, while flags and counters are atomics. The login
 * wait and the wait for the connection's end sleep on one cancellation object, so code that ends
 * such a wait stores its flag first and then notifies. The free functions match slot names and
 * identities and turn P2P session data into a route and its printable address.
 */
#include "app/device_channel.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

namespace voxa::app {

// The match is exact, so callers trim first; 0 means that no slot has this name.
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

// Reads kIdentitySize bytes without a check, so the caller must have that many.
void DeviceChannel::setIdentity(const uint8_t* bytes16) {
  std::lock_guard lock(identityLock_);
  std::memcpy(deviceIdentity_.data(), bytes16, kIdentitySize);
}

void DeviceChannel::resetStatistics() {
  recording_.videoFrameCount.store(0);
  // Goes to zero together with the frame count; a stale 100 against a count of 0 would make the
  // next unsigned difference wrap to a huge number.
  framesAtLastTick_.store(0);
  media_.bitrateKbps.store(0.0f);
  recording_.lastStatusN.store(0);
}

DeviceChannel::Route DeviceChannel::route() const {
  std::lock_guard lock(routeLock_);
  return route_;
}

void DeviceChannel::setRoute(const Route& route) {
  std::lock_guard lock(routeLock_);
  route_ = route;
}

// True once, when the limit is reached: from 0 with limit 3 the calls give false, false, true. The
// counter then stays at -1, which turns later calls away.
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
  // Raised after loginOk_, so a thread that sees the answer does not take an accepted login for a
  // refused one.
  handshakeDone_.store(true);
  cancellation_.notify();
}

void DeviceChannel::loginRefused() {
  // Leaves loginOk_ as it was, so clearLogin() must have lowered it before this login began.
  handshakeDone_.store(true);
  cancellation_.notify();
}

bool DeviceChannel::waitForLogin(std::chrono::milliseconds timeout) {
  // The control reader ends with the session: no answer can come after that.
  cancellation_.waitFor([this] { return loginAnswered() || !workerAlive(Worker::ControlReader); }, timeout);
  // The wait can end by answer, reader end, cancellation or timeout, so the result is read from
  // the flags afterwards.
  return loggedIn() && !cancellation_.cancelled();
}

bool DeviceChannel::WorkerHold::spawn(Worker which, std::function<void()> body) {
  const auto index = static_cast<size_t>(which);
  std::atomic<bool>& alive = channel_.workerAlive_[index];
  DeviceChannel& channel = channel_;
  // Set before the thread exists, so a check right after spawn() does not find the worker dead.
  alive.store(true);
  try {
    // The slot must be empty or joined by now: assigning over a joinable std::thread terminates
    // the program.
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

// Must not run on a worker, which would then join itself.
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
  // After the join, so the old thread cannot miss its cancellation, and before the start, so the
  // new one does not inherit it.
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

// Waits for the flag, not for the thread itself; the join is left to the next launch or
// joinProcedureThreads().
void DeviceChannel::waitForConnectionEnd() {
  cancellation_.waitUntil([this] { return !connectionThreadAlive_.load(); });
}

uint32_t DeviceChannel::framesSinceLastTick() {
  const uint32_t frames = recording_.videoFrameCount.load();
  // With 130 frames now and 100 at the last tick this gives 30 and stores 130. The count is read
  // once, so a frame arriving in between falls to the next tick.
  return frames - framesAtLastTick_.exchange(frames);
}

bool DeviceChannel::countTickWithoutFrames(uint32_t limit) {
  if (noSignalTicks_.fetch_add(1) + 1 < limit) return false;
  // Starts over, so with limit 3 every third call reports, unlike the relay count, which reports
  // once.
  noSignalTicks_.store(0);
  return true;
}

bool identityHasPanTilt(const uint8_t* identity, int size) {
  static constexpr std::string_view kPrefixes[] = {"QDKN", "HZOR-ES", "HZOR-ESR", "HZOR-JS", "HZOR-JSR"};
  for (std::string_view prefix : kPrefixes) {
    // The size test comes first so memcmp does not read past a short identity.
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

std::string bracketedIpv6(const std::array<uint8_t, 16>& address) {
  std::array<unsigned, 8> groups{};
  for (size_t i = 0; i < groups.size(); ++i) groups[i] = (unsigned{address[2 * i]} << 8) | address[2 * i + 1];
  // The longest run of two or more zero groups (the first of equal ones) becomes "::".
  size_t bestStart = groups.size();
  // Starting at 1 leaves a lone zero group written as 0; bestStart stays 8, which the output loop
  // never meets, when no longer run exists.
  size_t bestLength = 1;
  for (size_t i = 0; i < groups.size();) {
    size_t j = i;
    while (j < groups.size() && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string text = "[";
  char hex[8];
  // Groups 1,0,0,2,0,0,0,3 have their best run at 4 with length 3 and give [1:0:0:2::3].
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i == bestStart) {
      text += "::";
      i += bestLength - 1;
      continue;
    }
    // No colon is added after the bracket or after "::", which already ends in one.
    if (text.back() != '[' && text.back() != ':') text += ':';
    std::snprintf(hex, sizeof hex, "%x", groups[i]);
    text += hex;
  }
  return text + "]";
}

DeviceChannel::Route routeFromSessionInfo(const P2P_SessionInfo& info) {
  DeviceChannel::Route route{P2P_Info_Mode(&info), P2P_Info_RemoteIp(&info), P2P_Info_RemotePort(&info)};
  if (P2P_Info_Family(&info) == P2P_FAMILY_IPV6) {
    route.remoteV6 = true;
    P2P_Info_RemoteIp6(&info, route.remoteIp6.data());
  }
  return route;
}

// The brackets around an IPv6 host keep its own colons apart from the one before the port.
std::string remoteText(const DeviceChannel::Route& route) {
  const std::string host = route.remoteV6 ? bracketedIpv6(route.remoteIp6) : dottedAddress(route.remoteIp);
  return host + ":" + std::to_string(route.remotePort);
}

}  // namespace voxa::app
