// Finding the capture chip's device interface by the USB vendor identifier in its hardware ID.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver_port.h"

namespace tolu {

#ifndef TOLUCAP_VENDOR_ID
#error "TOLUCAP_VENDOR_ID (the chip's USB vendor identifier) comes from the build: see capchip/sources.cmake"
#endif

// The chip's USB vendor identifier, a build setting.
constexpr uint16_t kCaptureChipVendorId = TOLUCAP_VENDOR_ID;
// The product identifier handed to the discovery; any product of the vendor is accepted.
constexpr uint16_t kCaptureChipProductId = 0x2002;
// Longest device path the interface keeps (its buffer holds 256 characters with the NUL).
constexpr size_t kMaxDevicePathLength = 255;

// "usb\vid_xxxx" with four lower-case hexadecimal digits.
std::string vendorMatchText(uint16_t vendorId);

// The first string of a NUL-separated hardware-identifier property.
std::string_view firstHardwareId(std::string_view hardwareIds);

// True when matchText occurs in the first hardware ID once its letters A-Z are lower-cased.
bool hardwareIdMatches(std::string_view hardwareIds, std::string_view matchText);

// Caller's thread. The path of the first enumerated capture interface whose hardware ID names
// the vendor and whose path fits kMaxDevicePathLength; nullopt when there is none.
std::optional<std::string> findDevicePath(DriverPort& port, uint16_t vendorId, uint16_t productId);

}  // namespace tolu
