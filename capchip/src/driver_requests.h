// The control requests the chip's driver understands and the fixed input bytes they carry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tolu {

// Device type FILE_DEVICE_UNKNOWN, METHOD_BUFFERED, FILE_ANY_ACCESS.
constexpr uint32_t controlCode(uint32_t function) { return (0x22u << 16) | (function << 2); }

// controlCode(0xC00) gives 0x220000 | 0x3000 = 0x223000; the shift by 2 leaves the low method bits
// zero.
constexpr uint32_t IOCTL_READ_RAM_FIRST = controlCode(0xC00);
constexpr uint32_t IOCTL_READ_RAM_NEXT = controlCode(0xC0E);
constexpr uint32_t IOCTL_READ_RAM_END = controlCode(0xC0F);
constexpr uint32_t IOCTL_VENDOR_COMMAND = controlCode(0xC15);
constexpr uint32_t IOCTL_READ_REGISTER = controlCode(0xC1E);
constexpr uint32_t IOCTL_WRITE_REGISTER = controlCode(0xC1F);
// Carries no data either way: completion alone is the answer.
constexpr uint32_t IOCTL_CHECK_CONNECTED = controlCode(0xC20);
// The P1 and P2 reads take the same one-byte address and return one byte, as IOCTL_READ_REGISTER
// does.
constexpr uint32_t IOCTL_READ_REGISTER_P1 = controlCode(0xC21);
constexpr uint32_t IOCTL_READ_REGISTER_P2 = controlCode(0xC22);
constexpr uint32_t IOCTL_UPDATE_VIDEO_PROCESS = controlCode(0xC23);
constexpr uint32_t IOCTL_READ_AUDIO = controlCode(0xC24);

constexpr size_t kRamChunkSize = 262144;
constexpr size_t kRamChunkCount = 4;
constexpr size_t kRamReadSize = kRamChunkSize * kRamChunkCount;
// Twice kRamReadSize; a read fills only the lower half.
constexpr size_t kRamBufferSize = 2 * 1024 * 1024;
// The size offered to the driver whatever the caller allocated, so a caller's audio buffer must
// hold 4000 bytes.
constexpr size_t kAudioBufferCapacity = 4000;

constexpr std::array<uint8_t, 10> kReadRamFirstInput{0x51, 0x0F, 0x00, 0x00, 0x00,
                                                     0x00, 0x00, 0x04, 0x04, 0x00};

// Input of IOCTL_VENDOR_COMMAND: 0x51, the command byte, six parameter bytes.
using VendorCommand = std::array<uint8_t, 8>;

// The option lands in the fifth byte: snapshotCommand(0) yields 51 10 01 01 00 00 00 00.
constexpr VendorCommand snapshotCommand(uint8_t snapOption) {
  return {0x51, 0x10, 0x01, 0x01, snapOption, 0x00, 0x00, 0x00};
}
// Start and stop differ only in the command byte.
constexpr VendorCommand kStartPcCameraCommand{0x51, 0xBA, 0, 0, 0, 0, 0, 0};
constexpr VendorCommand kStopPcCameraCommand{0x51, 0xB5, 0, 0, 0, 0, 0, 0};

}  // namespace tolu
