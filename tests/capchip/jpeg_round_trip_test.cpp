// A real picture through the headerless path: libjpeg encodes it with the chip's tables, its
// entropy-coded data goes into RAM behind a lead-in, and the file the library writes must
// decode to the same pixels.
#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>
// jpeglib.h expects size_t and FILE to be declared already.
#include <jpeglib.h>

#include "jpeg_header.h"
#include "tolucap_fixture.h"

namespace tolutest {
namespace {

// The size is part of the JPEG frame header, and the test compares libjpeg's header with the
// chip's byte for byte, so changing either number breaks that comparison.
constexpr int kWidth = 1280;
constexpr int kHeight = 1024;

// Zig-zag position i -> natural (row-major) index, walking the anti-diagonals.
std::array<int, 64> zigzagToNatural() {
  std::array<int, 64> order{};
  int i = 0;
  // sum is row + col, 0 to 14 in an 8x8 block. Even diagonals run upwards, odd ones downwards: sum
  // 1 gives indices 1, 8 and sum 2 gives 16, 9, 2.
  for (int sum = 0; sum < 15; ++sum) {
    for (int k = 0; k <= sum; ++k) {
      const int row = (sum % 2 == 0) ? sum - k : k;
      const int col = sum - row;
      // From sum 8 on, the diagonals stick out of the block; skipping those positions leaves
      // exactly 64 entries.
      if (row < 8 && col < 8) order[i++] = row * 8 + col;
    }
  }
  return order;
}

// jpeg_add_quant_table expects row-major order, whereas the chip's tables are in zig-zag order as
// in the file. For example, zigzag[2] lands in natural[8].
std::array<unsigned int, 64> naturalOrder(const std::array<uint8_t, 64>& zigzag) {
  const auto toNatural = zigzagToNatural();
  std::array<unsigned int, 64> natural{};
  for (int i = 0; i < 64; ++i) natural[toNatural[i]] = zigzag[i];
  return natural;
}

// Smooth shading with a few hard edges, so the coded data stays well under the RAM size.
std::vector<uint8_t> testPicture() {
  std::vector<uint8_t> rgb(size_t{kWidth} * kHeight * 3);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)) * 3];
      // Boxes of 160x128 pixels form an 8x8 checkerboard: x = 0, y = 0 gives blue 200, x = 160, y
      // = 0 gives 40.
      const bool box = (x / 160 + y / 128) % 2 == 0;
      p[0] = static_cast<uint8_t>(x * 255 / kWidth);
      p[1] = static_cast<uint8_t>(y * 255 / kHeight);
      p[2] = box ? 200 : 40;
    }
  }
  return rgb;
}

// manager must stay the first member, since escapeOnError casts the jpeg_error_mgr pointer back to
// the whole struct.
struct JpegErrorTrap {
  jpeg_error_mgr manager;
  std::jmp_buf escape;
};

// libjpeg requires error_exit not to return, and its default ends the process; the jump lets the
// caller clean up and report failure instead.
void escapeOnError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegErrorTrap*>(cinfo->err)->escape, 1);
}

// Baseline, 2x1 luminance sampling, the chip's quantisation tables, the standard Huffman tables.
bool encodeWithChipTables(const std::vector<uint8_t>& rgb, std::vector<uint8_t>& out) {
  const auto luminance = naturalOrder(tolu::kLuminanceQuantTable);
  const auto chrominance = naturalOrder(tolu::kChrominanceQuantTable);
  jpeg_compress_struct cinfo{};
  JpegErrorTrap trap{};
  // jpeg_std_error fills in every handler, so the replacement has to come after it.
  cinfo.err = jpeg_std_error(&trap.manager);
  trap.manager.error_exit = escapeOnError;
  // With a null buffer and size 0, jpeg_mem_dest allocates the memory itself and leaves freeing it
  // to the caller.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(trap.escape) != 0) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = kWidth;
  cinfo.image_height = kHeight;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Needs in_color_space set beforehand, and resets sampling and tables, so the chip's settings
  // must follow it.
  jpeg_set_defaults(&cinfo);
  cinfo.comp_info[0].h_samp_factor = 2;
  cinfo.comp_info[0].v_samp_factor = 1;
  // Scale 100 keeps the table values unchanged.
  jpeg_add_quant_table(&cinfo, 0, luminance.data(), 100, TRUE);
  jpeg_add_quant_table(&cinfo, 1, chrominance.data(), 100, TRUE);
  // Optimised Huffman tables would depend on the picture and no longer match the fixed header
  // block.
  cinfo.optimize_coding = FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(&rgb[size_t{cinfo.next_scanline} * kWidth * 3]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // buffer and size are final only after jpeg_finish_compress.
  out.assign(buffer, buffer + size);
  std::free(buffer);
  return true;
}

struct Decoded {
  bool ok = false;
  int width = 0;
  int height = 0;
  long warnings = 0;
  std::vector<uint8_t> rgb;
};

Decoded decode(const std::vector<uint8_t>& jpeg) {
  Decoded result;
  jpeg_decompress_struct cinfo{};
  JpegErrorTrap trap{};
  cinfo.err = jpeg_std_error(&trap.manager);
  trap.manager.error_exit = escapeOnError;
  // Silences the text only; libjpeg still counts warnings in num_warnings.
  trap.manager.output_message = [](j_common_ptr) {};
  if (setjmp(trap.escape) != 0) {
    jpeg_destroy_decompress(&cinfo);
    result.ok = false;
    return result;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
  jpeg_read_header(&cinfo, TRUE);
  // jpeg_read_header picks a default output colour space, so this override has to come after it
  // and before decompression starts.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  result.width = static_cast<int>(cinfo.output_width);
  result.height = static_cast<int>(cinfo.output_height);
  result.rgb.resize(size_t{cinfo.output_width} * cinfo.output_height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = &result.rgb[size_t{cinfo.output_scanline} * cinfo.output_width * 3];
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  // Damaged coded data often gives only a warning and made-up pixels, so ok alone does not prove a
  // clean decode.
  result.warnings = trap.manager.num_warnings;
  jpeg_destroy_decompress(&cinfo);
  result.ok = true;
  return result;
}

using JpegRoundTripTest = TolucapTest;

TEST_F(JpegRoundTripTest, WrittenFileDecodesToTheEncodedPicture) {
  std::vector<uint8_t> original;
  ASSERT_TRUE(encodeWithChipTables(testPicture(), original));
  // libjpeg lays out the same segments as the chip's header block; its coded data follows them.
  const auto& header = tolu::jpegHeaderBlock();
  // Also protects the std::equal below, which reads header.size() bytes from original without
  // checking its end.
  ASSERT_GT(original.size(), header.size());
  EXPECT_TRUE(std::equal(header.begin(), header.end(), original.begin()))
      << "libjpeg's header differs from the chip's header block";

  // A 16-byte lead-in, then libjpeg's coded data.
  const size_t codedSize = original.size() - tolu::kJpegHeaderSize;
  // The copy overwrites all but the first 16 bytes, so 0x5A remains only in the lead-in.
  std::vector<uint8_t> imageData(16 + codedSize, 0x5A);
  std::copy(original.begin() + tolu::kJpegHeaderSize, original.end(), imageData.begin() + 16);
  RamImage ram;
  const size_t markerOffset = 128;
  // Image data starts 256 bytes after the marker; this makes sure it fits before copyIn.
  ASSERT_LE(markerOffset + 256 + imageData.size(), ram.bytes().size());
  ram.copyIn(ram.placeImage(markerOffset, 1, static_cast<uint32_t>(imageData.size())), imageData);
  openChip();
  loadRam(ram);
  const std::string name = file("picture.jpg");

  ASSERT_TRUE(TOLU_GrabRAM());
  ASSERT_TRUE(writeJpeg(name));

  // JPEG is lossy, so the written file is compared with the decoded original rather than with
  // testPicture().
  const Decoded expected = decode(original);
  const Decoded written = decode(readFile(name));
  ASSERT_TRUE(expected.ok);
  ASSERT_TRUE(written.ok);
  EXPECT_EQ(written.width, kWidth);
  EXPECT_EQ(written.height, kHeight);
  EXPECT_EQ(written.warnings, 0);
  EXPECT_TRUE(written.rgb == expected.rgb) << "decoded pixels differ";
}

}  // namespace
}  // namespace tolutest
