// A driver layer that plays a script instead of talking to Windows: present devices, the
// answer to each control code, the chip's RAM, and a log of everything asked of it. Files are
// written for real. The Linux build of the library runs on the process-wide instance.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "driver_port.h"

namespace tolu {

struct ScriptedDevice {
  std::string devicePath;
  std::string hardwareIds;  // NUL-separated strings
  bool openable = true;
};

struct ScriptedAnswer {
  static ScriptedAnswer refused() { return {false, {}}; }
  static ScriptedAnswer delivering(std::vector<uint8_t> bytes) { return {true, std::move(bytes)}; }

  bool accepted = true;
  std::vector<uint8_t> output;  // copied into the request's output, as far as it fits
};

struct LoggedRequest {
  uint32_t code;
  std::vector<uint8_t> input;
  size_t outputCapacity;
};

class ScriptedDriver final : public DriverPort {
 public:
  // Test thread. Back to no devices, every request accepted without output, empty RAM, empty logs.
  void reset();
  // Test thread. Appends a present device, enumerated after the earlier ones.
  void addDevice(ScriptedDevice device);
  // Test thread. How the driver answers every later request with this code.
  void setAnswer(uint32_t code, ScriptedAnswer answer);
  // Test thread. The chip's RAM; each RAM read request delivers the next 262144 bytes of it. After
  // chunksDelivered chunks the driver still completes requests but delivers nothing.
  void setRam(std::vector<uint8_t> ram, size_t chunksDelivered);

  // Test thread. Forgets the requests, opened paths and messages logged so far; the rest stays.
  void clearLog();

  // Test thread. What the library asked for, in order.
  const std::vector<LoggedRequest>& requests() const { return requests_; }
  const std::vector<std::string>& openedPaths() const { return openedPaths_; }
  const std::vector<std::string>& messages() const { return messages_; }
  bool deviceOpen() const { return openHandle_ != kInvalidDeviceHandle; }

  // DriverPort, as documented there; control requests to a handle that is not open fail.
  void enumerateCaptureInterfaces(const std::function<bool(const CaptureInterface&)>& visit) override;
  DeviceHandle openDevice(const std::string& path) override;
  bool closeDevice(DeviceHandle handle) override;
  bool control(DeviceHandle handle, uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output,
               uint32_t& bytesReturned) override;
  std::unique_ptr<OutputFile> createFile(const char* fileName) override;
  void showMessage(const char* text) override;

 private:
  size_t deliverRamChunk(std::span<uint8_t> output);

  std::vector<ScriptedDevice> devices_;
  std::map<uint32_t, ScriptedAnswer> answers_;
  std::vector<uint8_t> ram_;
  size_t ramChunksLeft_ = 0;
  size_t nextRamOffset_ = 0;
  DeviceHandle openHandle_ = kInvalidDeviceHandle;
  DeviceHandle nextHandle_ = 100;
  std::vector<LoggedRequest> requests_;
  std::vector<std::string> openedPaths_;
  std::vector<std::string> messages_;
};

// The instance the library's Linux build uses as its platform driver layer.
ScriptedDriver& processScriptedDriver();

}  // namespace tolu
