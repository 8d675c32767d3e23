/*
 * Plays the chip's driver from a script held in memory. Tests set devices, answers and RAM first;
 * the library's calls then consume them and are logged. A scripted answer for a control code takes
 * precedence over the built-in RAM delivery, and any other code completes without output.
 */
#include "scripted_driver.h"

#include <algorithm>
#include <cstdio>

#include "driver_requests.h"

namespace tolu {

namespace {

// Owns the stream: createFile passes only a non-null one, and the destructor closes it.
class StdioFile final : public OutputFile {
 public:
  explicit StdioFile(std::FILE* file) : file_(file) {}
  ~StdioFile() override { std::fclose(file_); }
  void write(std::span<const uint8_t> bytes) override { std::fwrite(bytes.data(), 1, bytes.size(), file_); }

 private:
  std::FILE* file_;
};

}  // namespace

// Assigning a fresh object also closes the scripted device and restarts handle numbers at 100.
void ScriptedDriver::reset() { *this = ScriptedDriver(); }

void ScriptedDriver::clearLog() {
  requests_.clear();
  openedPaths_.clear();
  messages_.clear();
}

void ScriptedDriver::addDevice(ScriptedDevice device) { devices_.push_back(std::move(device)); }

void ScriptedDriver::setAnswer(uint32_t code, ScriptedAnswer answer) { answers_[code] = std::move(answer); }

void ScriptedDriver::setRam(std::vector<uint8_t> ram, size_t chunksDelivered) {
  ram_ = std::move(ram);
  // The read position stays as it was; the next IOCTL_READ_RAM_FIRST rewinds it.
  ramChunksLeft_ = chunksDelivered;
}

void ScriptedDriver::enumerateCaptureInterfaces(const std::function<bool(const CaptureInterface&)>& visit) {
  for (const ScriptedDevice& device : devices_) {
    if (visit(CaptureInterface{device.devicePath, device.hardwareIds})) return;
  }
}

DeviceHandle ScriptedDriver::openDevice(const std::string& path) {
  openedPaths_.push_back(path);
  const bool present = std::any_of(devices_.begin(), devices_.end(), [&](const ScriptedDevice& d) {
    return d.devicePath == path && d.openable;
  });
  // The real device is opened unshared: a second open fails while the first is held.
  if (!present || deviceOpen()) return kInvalidDeviceHandle;
  // Each open gets a new number (100, 101, ...), so a handle kept from an earlier open no longer
  // matches.
  openHandle_ = nextHandle_++;
  return openHandle_;
}

bool ScriptedDriver::closeDevice(DeviceHandle handle) {
  // While nothing is open openHandle_ is itself the invalid value, so the second test is needed to
  // refuse it.
  if (handle != openHandle_ || handle == kInvalidDeviceHandle) return false;
  openHandle_ = kInvalidDeviceHandle;
  return true;
}

size_t ScriptedDriver::deliverRamChunk(std::span<uint8_t> output) {
  if (ramChunksLeft_ == 0 || nextRamOffset_ >= ram_.size()) return 0;
  --ramChunksLeft_;
  // With 300000 bytes of RAM the first call delivers 262144, the second 37856 and the third none.
  const size_t n = std::min({output.size(), kRamChunkSize, ram_.size() - nextRamOffset_});
  std::copy_n(ram_.begin() + static_cast<std::ptrdiff_t>(nextRamOffset_), n, output.begin());
  nextRamOffset_ += n;
  return n;
}

bool ScriptedDriver::control(DeviceHandle handle, uint32_t code, std::span<const uint8_t> input,
                             std::span<uint8_t> output, uint32_t& bytesReturned) {
  // Logged before the handle check, so failed requests appear in the log too.
  requests_.push_back({code, {input.begin(), input.end()}, output.size()});
  bytesReturned = 0;
  if (handle == kInvalidDeviceHandle || handle != openHandle_) return false;
  const auto answer = answers_.find(code);
  if (answer != answers_.end()) {
    // A refusal leaves bytesReturned at 0.
    if (!answer->second.accepted) return false;
    const size_t n = std::min(output.size(), answer->second.output.size());
    std::copy_n(answer->second.output.begin(), n, output.begin());
    bytesReturned = static_cast<uint32_t>(n);
    return true;
  }
  // Rewinding here lets every new read start at the beginning of the RAM, though the chunk
  // allowance is not refilled.
  if (code == IOCTL_READ_RAM_FIRST) nextRamOffset_ = 0;
  if (code == IOCTL_READ_RAM_FIRST || code == IOCTL_READ_RAM_NEXT) {
    bytesReturned = static_cast<uint32_t>(deliverRamChunk(output));
  }
  return true;
}

std::unique_ptr<OutputFile> ScriptedDriver::createFile(const char* fileName) {
  std::FILE* file = std::fopen(fileName, "wb");
  if (file == nullptr) return nullptr;
  return std::make_unique<StdioFile>(file);
}

void ScriptedDriver::showMessage(const char* text) { messages_.emplace_back(text); }

// Constructed on first use, so it is ready even when another static object's constructor asks for
// it.
ScriptedDriver& processScriptedDriver() {
  static ScriptedDriver driver;
  return driver;
}

}  // namespace tolu
