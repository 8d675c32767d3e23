// Shared set-up for the library's tests: a fresh process-wide interface over a reset scripted
// driver, a temporary folder, and helpers to lay out the chip's RAM.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "device_discovery.h"
#include "driver_requests.h"
#include "library_lifetime.h"
#include "scripted_driver.h"
#include "tolucap/tolucap.h"

namespace tolutest {

// "VID_xxxx" as Windows writes a vendor into hardware IDs (upper-case hexadecimal).
inline std::string vendorText(uint16_t vendorId) {
  char text[16];
  std::snprintf(text, sizeof text, "VID_%04X", static_cast<unsigned>(vendorId));
  return text;
}

inline std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The vendor the library looks for, whichever the build configured.
inline const std::string kChipVendor = vendorText(tolu::kCaptureChipVendorId);

// "USB\VID_xxxx&<rest>": a hardware ID of the library's vendor.
inline std::string chipId(const std::string& rest) { return "USB\\" + kChipVendor + "&" + rest; }

// A hardware-identifier property as Windows stores it: the strings, each closed by a NUL, and a
// closing NUL.
inline std::string hardwareIds(std::initializer_list<std::string> ids) {
  std::string property;
  for (const std::string& id : ids) property += id + '\0';
  return property + '\0';
}

// A device of the library's vendor.
inline tolu::ScriptedDevice chipDevice(std::string path = R"(\\?\usb#)" + lowerCase(kChipVendor) +
                                                          "&pid_2002#5&1a2b3c&0&2#{65e8773d}") {
  return {std::move(path), hardwareIds({chipId("PID_2002&REV_0100"), chipId("PID_2002")}), true};
}

// The chip's RAM as the four read requests deliver it; zero bytes hold no image marker.
class RamImage {
 public:
  RamImage() : bytes_(tolu::kRamReadSize, 0) {}

  // Writes the marker, its kind byte and the information record at markerOffset; returns the
  // offset of the image data.
  size_t placeImage(size_t markerOffset, uint8_t kindByte, uint32_t size, uint32_t presence = 0) {
    static constexpr uint8_t kMarker[8] = {0xFF, 0xFF, 0x00, 0x00, 0x55, 0x55, 0xAA, 0xAA};
    std::copy(std::begin(kMarker), std::end(kMarker), bytes_.begin() + markerOffset);
    bytes_[markerOffset + 8] = kindByte;
    uint8_t* info = &bytes_[markerOffset + 32];
    for (int i = 0; i < 3; ++i) {
      info[i] = static_cast<uint8_t>(presence >> (8 * i));
      info[3 + i] = static_cast<uint8_t>(size >> (8 * i));
    }
    return markerOffset + 256;
  }
  // Fills count bytes from offset with a pattern that starts at seed.
  void fill(size_t offset, size_t count, uint8_t seed) {
    for (size_t i = 0; i < count && offset + i < bytes_.size(); ++i) {
      bytes_[offset + i] = static_cast<uint8_t>(seed + i * 7);
    }
  }
  void copyIn(size_t offset, const std::vector<uint8_t>& data) {
    std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  std::vector<uint8_t> slice(size_t offset, size_t count) const {
    return {bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
            bytes_.begin() + static_cast<std::ptrdiff_t>(offset + count)};
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

class TolucapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tolu::processDetach();
    driver().reset();
    tolu::processAttach();
    std::string pattern = (std::filesystem::temp_directory_path() / "tolucap-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  static tolu::ScriptedDriver& driver() { return tolu::processScriptedDriver(); }

  void openChip() {
    driver().addDevice(chipDevice());
    ASSERT_TRUE(TOLU_OpenDriver());
  }
  void loadRam(const RamImage& ram, size_t chunksDelivered = tolu::kRamChunkCount) {
    driver().setRam(ram.bytes(), chunksDelivered);
  }
  std::string file(const char* name) const { return (dir_ / name).string(); }

  static bool writeJpeg(const std::string& path) { return TOLU_WriteJPEG(const_cast<char*>(path.c_str())); }

  static std::vector<uint8_t> readFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
      uint8_t chunk[65536];
      size_t n;
      while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
      std::fclose(f);
    }
    return bytes;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace tolutest
