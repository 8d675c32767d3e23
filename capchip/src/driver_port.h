// The platform seam under the library: device discovery, driver requests, file output and the
// one message box. Windows implements it over SetupAPI and DeviceIoControl; tests script it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace tolu {

// A device handle value as the platform hands it out; -1 is the platform's invalid handle.
using DeviceHandle = std::intptr_t;
constexpr DeviceHandle kInvalidDeviceHandle = -1;

// One present capture-category device interface.
struct CaptureInterface {
  std::string devicePath;
  // The device's hardware-identifier property as stored: strings separated by NUL bytes.
  std::string hardwareIds;
};

// A file being written; destroying it closes the file.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  // Caller's thread. Appends bytes; write errors are not reported.
  virtual void write(std::span<const uint8_t> bytes) = 0;
};

class DriverPort {
 public:
  virtual ~DriverPort() = default;

  // Caller's thread. Calls visit for each present capture interface in enumeration order until
  // visit returns true or the enumeration ends.
  virtual void enumerateCaptureInterfaces(const std::function<bool(const CaptureInterface&)>& visit) = 0;
  // Caller's thread. Opens the path for reading and writing, unshared; kInvalidDeviceHandle on
  // failure. The caller owns the handle until closeDevice.
  virtual DeviceHandle openDevice(const std::string& path) = 0;
  // Caller's thread. Closes a handle from openDevice; true when the platform closed it.
  virtual bool closeDevice(DeviceHandle handle) = 0;
  // Caller's thread. Sends one control request; output stays owned by the caller. True when the
  // driver completed it; bytesReturned then holds how much of output it filled.
  virtual bool control(DeviceHandle handle, uint32_t code, std::span<const uint8_t> input,
                       std::span<uint8_t> output, uint32_t& bytesReturned) = 0;
  // Caller's thread. Creates or replaces the file; null when it cannot be created.
  virtual std::unique_ptr<OutputFile> createFile(const char* fileName) = 0;
  // Caller's thread. Shows a modal box with text, no owner, the default caption and an OK button.
  virtual void showMessage(const char* text) = 0;
};

}  // namespace tolu
