// The process-wide state of the library: the open device, the RAM buffer and the last image
// located in it. No locking: the application calls in from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "driver_port.h"
#include "driver_requests.h"
#include "ram_image.h"

namespace tolu {

class CDriverInterface {
 public:
  // The port must outlive the interface.
  explicit CDriverInterface(DriverPort& port);
  // Frees the RAM buffer; an open device stays open (closeDriver closes it).
  virtual ~CDriverInterface();

  CDriverInterface(const CDriverInterface&) = delete;
  CDriverInterface& operator=(const CDriverInterface&) = delete;

  // Caller's thread. Discovers the chip and opens it; on failure shows "Can not connect to
  // device!" and returns false.
  bool openDriver();
  // Caller's thread. Closes the device; nonzero when an open device was closed.
  int closeDriver();
  // Caller's thread. One request without output; true when the driver completed it.
  bool sendRequest(uint32_t code, std::span<const uint8_t> input = {});
  // Caller's thread. A register read with one of the three read codes into *value (caller's);
  // true when the driver completed it.
  bool readRegister(uint32_t code, uint8_t address, uint8_t* value);
  // Caller's thread. True when the driver accepted the register write.
  bool writeRegister(uint8_t address, uint8_t value);
  // Caller's thread. True when the driver accepted the vendor command.
  bool sendVendorCommand(const VendorCommand& command);
  // Caller's thread. Up to kAudioBufferCapacity bytes into buffer (caller's); true when the
  // driver completed the request (how much it delivered is not passed on).
  bool readAudio(uint8_t selector, uint8_t* buffer);
  // Caller's thread. Reads 1 MiB of chip RAM and locates the image; true when four chunks
  // arrived and a marker was found. A read that delivered data forgets the earlier image.
  bool grabRam();
  // Caller's thread. Snapshot command, then grabRam when the chip accepted it.
  bool snap();
  // Caller's thread. Writes the located image to fileName; false when there is none, it does
  // not fit the bytes read, or the file cannot be created.
  bool writeJpeg(const char* fileName);

 private:
  bool control(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output,
               uint32_t& bytesReturned);
  bool readRamChunks();
  void forgetImage();

  DriverPort& port;
  uint8_t snapOption = 0;
  DeviceHandle deviceHandle = kInvalidDeviceHandle;
  std::unique_ptr<uint8_t[]> ramBuffer;
  char devicePath[256] = {};
  const uint8_t* imageInfo = nullptr;
  const uint8_t* imageData = nullptr;
  ImageKind imageKind = IMAGE_HEADERLESS;
};

}  // namespace tolu
