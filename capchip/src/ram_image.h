// Where an image sits in the chip's RAM: an 8-byte marker near the start, an information record
// 32 bytes after it and the image data 256 bytes after it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tolu {

constexpr std::array<uint8_t, 8> kImageMarker{0xFF, 0xFF, 0x00, 0x00, 0x55, 0x55, 0xAA, 0xAA};
constexpr size_t kHighestMarkerOffset = 512;
constexpr size_t kKindByteOffset = 8;
constexpr size_t kImageInfoOffset = 32;
constexpr size_t kImageDataOffset = 256;
constexpr uint32_t kNoImage = 0xFFFFFF;
// Bytes at the start of a headerless image that are not image data.
constexpr size_t kLeadInSize = 16;

enum ImageKind : int32_t {
  IMAGE_HEADERLESS = 1,  // the library supplies the JPEG header block
  IMAGE_COMPLETE = 2,    // the data is a whole JPEG file
};

// The offset of the marker, searched from kHighestMarkerOffset down to 0; the highest wins.
std::optional<size_t> findImageMarker(std::span<const uint8_t> ram);

// The kind announced by the byte after the marker.
ImageKind imageKindAt(const uint8_t* marker);

// The two 24-bit little-endian fields of the information record.
uint32_t imagePresence(const uint8_t* imageInfo);
uint32_t imageSize(const uint8_t* imageInfo);

// The bytes to write after any header block, or nullopt when the image reaches past the
// readable bytes or a headerless image is too short to hold its lead-in.
std::optional<std::span<const uint8_t>> imagePayload(const uint8_t* imageData, size_t readableBytes,
                                                     uint32_t size, ImageKind kind);

}  // namespace tolu
