#include "app/device_channel.h"

#include <cstring>
#include <string_view>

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
