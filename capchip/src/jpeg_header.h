// The JPEG header block the library writes ahead of image data that lacks one: baseline,
// 1280x1024, YCbCr with 2x1 luminance sampling, the chip's two quantisation tables and the
// standard Huffman tables of ITU-T T.81 Annex K.3.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tolu {

constexpr size_t kJpegHeaderSize = 623;

// Quantisation tables in the order a DQT segment stores them (zig-zag).
extern const std::array<uint8_t, 64> kLuminanceQuantTable;
extern const std::array<uint8_t, 64> kChrominanceQuantTable;

// SOI, APP0 (JFIF 1.01), DQT 0, DQT 1, SOF0, DHT DC0/AC0/DC1/AC1 and SOS.
const std::array<uint8_t, kJpegHeaderSize>& jpegHeaderBlock();

}  // namespace tolu
