/*
 * Finds an image in a copy of the chip's RAM and works out which of its bytes belong in the file.
 */
#include "ram_image.h"

#include <algorithm>

namespace tolu {

namespace {

uint32_t readLe24(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
}

}  // namespace

std::optional<size_t> findImageMarker(std::span<const uint8_t> ram) {
  // Keeps the subtraction below from wrapping on a short span.
  if (ram.size() < kImageMarker.size()) return std::nullopt;
  const size_t highest = std::min(kHighestMarkerOffset, ram.size() - kImageMarker.size());
  // The test runs before the decrement, so offsets go from highest to 0 inclusive and the unsigned
  // counter ends the loop cleanly.
  for (size_t offset = highest + 1; offset-- > 0;) {
    if (std::equal(kImageMarker.begin(), kImageMarker.end(), ram.begin() + offset)) return offset;
  }
  return std::nullopt;
}

ImageKind imageKindAt(const uint8_t* marker) {
  // Any value other than 1 counts as a complete file.
  return marker[kKindByteOffset] == 1 ? IMAGE_HEADERLESS : IMAGE_COMPLETE;
}

uint32_t imagePresence(const uint8_t* imageInfo) { return readLe24(imageInfo); }

uint32_t imageSize(const uint8_t* imageInfo) { return readLe24(imageInfo + 3); }

std::optional<std::span<const uint8_t>> imagePayload(const uint8_t* imageData, size_t readableBytes,
                                                     uint32_t size, ImageKind kind) {
  if (size > readableBytes) return std::nullopt;
  if (kind == IMAGE_COMPLETE) return std::span<const uint8_t>(imageData, size);
  if (size < kLeadInSize) return std::nullopt;
  // A size of 100 yields 84 bytes from offset 16; a size of 16 yields an empty payload.
  return std::span<const uint8_t>(imageData + kLeadInSize, size - kLeadInSize);
}

}  // namespace tolu
