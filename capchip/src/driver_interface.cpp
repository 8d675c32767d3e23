/*
 * Carries each library call to the chip's driver as control requests through the port and turns
 * the chip RAM read back into an image file. openDriver stores the handle that later requests go
 * to. grabRam fills the RAM buffer and keeps two pointers into it plus the image kind, and
 * writeJpeg works from those alone. The buffer is allocated once and reused, so the pointers stay
 * valid between reads.
 */
#include "driver_interface.h"

#include <cstring>
#include <new>

#include "device_discovery.h"
#include "jpeg_header.h"

namespace tolu {

CDriverInterface::CDriverInterface(DriverPort& port) : port(port) {}

CDriverInterface::~CDriverInterface() = default;

bool CDriverInterface::openDriver() {
  if (auto path = findDevicePath(port, kCaptureChipVendorId, kCaptureChipProductId)) {
    // findDevicePath returns at most 255 characters, so the text and its NUL fit the 256-byte
    // array.
    std::memcpy(devicePath, path->c_str(), path->size() + 1);
  }
  // The array starts zeroed and only a successful discovery writes it, so an empty string means no
  // device was ever found. A path from an earlier call is tried again.
  if (devicePath[0] != '\0') deviceHandle = port.openDevice(devicePath);
  if (deviceHandle == kInvalidDeviceHandle) {
    port.showMessage("Can not connect to device!");
    return false;
  }
  return true;
}

int CDriverInterface::closeDriver() {
  if (deviceHandle == kInvalidDeviceHandle) return 0;
  const bool closed = port.closeDevice(deviceHandle);
  // Forgotten even when the port reports a failed close, so a second call returns 0.
  deviceHandle = kInvalidDeviceHandle;
  return closed ? 1 : 0;
}

bool CDriverInterface::control(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output,
                               uint32_t& bytesReturned) {
  bytesReturned = 0;
  return port.control(deviceHandle, code, input, output, bytesReturned);
}

bool CDriverInterface::sendRequest(uint32_t code, std::span<const uint8_t> input) {
  uint32_t returned = 0;
  return control(code, input, {}, returned);
}

bool CDriverInterface::readRegister(uint32_t code, uint8_t address, uint8_t* value) {
  if (value == nullptr) return false;
  uint32_t returned = 0;
  return control(code, std::span(&address, 1), std::span(value, 1), returned);
}

bool CDriverInterface::writeRegister(uint8_t address, uint8_t value) {
  const uint8_t input[2] = {address, value};
  return sendRequest(IOCTL_WRITE_REGISTER, input);
}

bool CDriverInterface::sendVendorCommand(const VendorCommand& command) {
  return sendRequest(IOCTL_VENDOR_COMMAND, command);
}

bool CDriverInterface::readAudio(uint8_t selector, uint8_t* buffer) {
  if (buffer == nullptr) return false;
  uint32_t returned = 0;
  return control(IOCTL_READ_AUDIO, std::span(&selector, 1), std::span(buffer, kAudioBufferCapacity),
                 returned);
}

void CDriverInterface::forgetImage() {
  // writeJpeg tests this pointer first, so a stale imageKind does no harm.
  imageInfo = nullptr;
  imageData = nullptr;
}

// The first chunk comes with its own request; the end request goes out only once it arrived.
bool CDriverInterface::readRamChunks() {
  uint8_t* ram = ramBuffer.get();
  uint32_t returned = 0;
  // A request completed with zero bytes counts as failed. Returning here leaves the earlier image
  // writable.
  if (!control(IOCTL_READ_RAM_FIRST, kReadRamFirstInput, std::span(ram, kRamChunkSize), returned) ||
      returned == 0) {
    return false;
  }
  // New bytes now lie where the old image was located; writing them under its layout would
  // produce garbage, so the old image is gone whatever the rest of the read brings.
  forgetImage();
  // Chunk 0 is already in. Chunk 3 starts at 786432 and ends at 1048576, half of the buffer.
  size_t chunks = 1;
  while (chunks < kRamChunkCount) {
    std::span<uint8_t> next(ram + chunks * kRamChunkSize, kRamChunkSize);
    if (!control(IOCTL_READ_RAM_NEXT, {}, next, returned) || returned == 0) break;
    ++chunks;
  }
  // Sent after a short read too; its result does not change the outcome.
  sendRequest(IOCTL_READ_RAM_END);
  return chunks == kRamChunkCount;
}

bool CDriverInterface::grabRam() {
  if (!ramBuffer) {
    ramBuffer.reset(new (std::nothrow) uint8_t[kRamBufferSize]());
    if (!ramBuffer) return false;
  }
  if (!readRamChunks()) return false;
  const auto marker = findImageMarker(std::span<const uint8_t>(ramBuffer.get(), kRamReadSize));
  if (!marker) return false;
  const uint8_t* at = ramBuffer.get() + *marker;
  // The marker lies at 512 or lower, so the data starts at 768 at the latest, well inside the
  // bytes read.
  imageInfo = at + kImageInfoOffset;
  imageData = at + kImageDataOffset;
  imageKind = imageKindAt(at);
  return true;
}

bool CDriverInterface::snap() {
  if (!sendVendorCommand(snapshotCommand(snapOption))) return false;
  return grabRam();
}

bool CDriverInterface::writeJpeg(const char* fileName) {
  if (imageInfo == nullptr || fileName == nullptr) return false;
  if (imagePresence(imageInfo) == kNoImage) return false;
  // With the marker at 0 the data starts at 256, leaving 1048576 - 256 = 1048320 readable bytes.
  const size_t readable = kRamReadSize - static_cast<size_t>(imageData - ramBuffer.get());
  const auto payload = imagePayload(imageData, readable, imageSize(imageInfo), imageKind);
  if (!payload) return false;
  // Created only after the payload passed its checks, because creating replaces an existing file.
  auto file = port.createFile(fileName);
  if (!file) return false;
  if (imageKind == IMAGE_HEADERLESS) file->write(jpegHeaderBlock());
  file->write(*payload);
  return true;
}

}  // namespace tolu
