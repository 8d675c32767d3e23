/*
 * Finds the device path of a capture interface by searching its first hardware ID for the vendor's
 * lower-case USB ID text.
 */
#include "device_discovery.h"

#include <cstdio>

namespace tolu {

std::string vendorMatchText(uint16_t vendorId) {
  // Eight fixed characters, four hex digits and the terminator need 13 bytes.
  char text[16];
  std::snprintf(text, sizeof text, "usb\\vid_%04x", static_cast<unsigned>(vendorId));
  return text;
}

std::string_view firstHardwareId(std::string_view hardwareIds) {
  // Without a NUL, find gives npos and the whole text is returned.
  return hardwareIds.substr(0, hardwareIds.find('\0'));
}

// Only the ID is lowered, so matchText must already be lower case.
bool hardwareIdMatches(std::string_view hardwareIds, std::string_view matchText) {
  std::string lowered(firstHardwareId(hardwareIds));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.find(matchText) != std::string::npos;
}

std::optional<std::string> findDevicePath(DriverPort& port, uint16_t vendorId,
                                          [[maybe_unused]] uint16_t productId) {
  // The product is deliberately not compared: every capture device of the vendor qualifies.
  const std::string matchText = vendorMatchText(vendorId);
  std::optional<std::string> found;
  port.enumerateCaptureInterfaces([&](const CaptureInterface& candidate) {
    if (!hardwareIdMatches(candidate.hardwareIds, matchText)) return false;
    // An overlong path is passed over, never shortened.
    if (candidate.devicePath.size() > kMaxDevicePathLength) return false;
    found = candidate.devicePath;
    return true;
  });
  return found;
}

}  // namespace tolu
