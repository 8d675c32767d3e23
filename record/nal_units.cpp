/*
 * Splits an Annex B byte stream into NAL units and reads picture size, profile, level and sample
 * format from a sequence parameter set. splitNalUnits returns views into the caller's buffer,
 * which must outlive them. parseSps walks the SPS fields in bitstream order on an unescaped copy;
 * values it does not need are still read, because each field's position depends on those before
 * it.
 */
#include "record/nal_units.h"

#include "rbsp_reader.h"

namespace voxa::record {

using detail::BitReader;
using detail::hasChromaFields;
using detail::skipScalingList;
using detail::unescapedPayload;

namespace {

// In macroblocks this is 16384 / 16 = 1024 for the width and for the map unit rows.
constexpr int kMaxPictureSide = 16384;
constexpr uint32_t kMaxDepthAbove8 = 6;  // samples of at most 14 bits

// Position of the next 00 00 01 at or after `from`, or `size` when none follows.
size_t nextStartCode(const uint8_t* data, size_t size, size_t from) {
  for (size_t i = from; i + 3 <= size; ++i) {
    // The third byte decides the step: above 1 the search moves on three bytes, otherwise one, as
    // a 0 or 1 there may belong to a start code.
    if (data[i + 2] > 1) {
      i += 2;  // no start code can begin before i + 3
    } else if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      return i;
    }
  }
  return size;
}

}  // namespace

// Bytes before the first start code are ignored. In 00 00 00 01 67 42 00 00 00 01 68 the second
// code is found at offset 7; the zero at 6 is trimmed, leaving 67 42 as the first unit.
void splitNalUnits(const uint8_t* data, size_t size, std::vector<NalUnit>& units) {
  units.clear();
  if (data == nullptr) return;
  size_t code = nextStartCode(data, size, 0);
  while (code < size) {
    const size_t begin = code + 3;
    code = nextStartCode(data, size, begin);
    size_t end = code;
    while (end > begin && data[end - 1] == 0) --end;  // a 4-byte code's zero, trailing zero bytes
    // Empty units are dropped, so callers may read data[0] of any unit.
    if (end > begin) units.push_back(NalUnit{data + begin, end - begin});
  }
}

// Gives nothing for a unit of another type, a truncated SPS or values out of range. Read errors
// are collected in the reader and checked once before the size is computed.
std::optional<SpsInfo> parseSps(const uint8_t* nal, size_t size) {
  if (nal == nullptr || size < 4 || (nal[0] & 0x1F) != NAL_SPS) return std::nullopt;
  // Emulation prevention bytes have to go first, or the bit positions after them would be off.
  BitReader r(unescapedPayload(nal, size));
  SpsInfo info;
  info.profileIdc = static_cast<uint8_t>(r.bits(8));
  info.constraintFlags = static_cast<uint8_t>(r.bits(8));
  info.levelIdc = static_cast<uint8_t>(r.bits(8));
  r.ue();  // seq_parameter_set_id
  bool separateColourPlanes = false;
  if (hasChromaFields(info.profileIdc)) {
    info.chromaFormatIdc = static_cast<int>(r.ue());
    if (info.chromaFormatIdc > 3) return std::nullopt;
    if (info.chromaFormatIdc == 3) separateColourPlanes = r.bit() != 0;
    const uint32_t lumaDepthAbove8 = r.ue();
    const uint32_t chromaDepthAbove8 = r.ue();
    if (lumaDepthAbove8 > kMaxDepthAbove8 || chromaDepthAbove8 > kMaxDepthAbove8) return std::nullopt;
    info.bitDepthLuma = 8 + static_cast<int>(lumaDepthAbove8);
    info.bitDepthChroma = 8 + static_cast<int>(chromaDepthAbove8);
    r.bit();  // qpprime_y_zero_transform_bypass_flag
    if (r.bit() != 0) {
      // 4:4:4 carries separate 8x8 lists for Cb and Cr, hence 12 instead of 8.
      const int lists = info.chromaFormatIdc != 3 ? 8 : 12;
      for (int i = 0; i < lists && !r.failed(); ++i) {
        if (r.bit() != 0 && !skipScalingList(r, i < 6 ? 16 : 64)) return std::nullopt;
      }
    }
  }
  r.ue();  // log2_max_frame_num_minus4
  const uint32_t pocType = r.ue();
  if (pocType == 0) {
    r.ue();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (pocType == 1) {
    r.bit();
    r.se();
    r.se();
    const uint32_t cycle = r.ue();
    if (cycle > 255) return std::nullopt;
    for (uint32_t i = 0; i < cycle && !r.failed(); ++i) r.se();
  }
  r.ue();   // max_num_ref_frames
  r.bit();  // gaps_in_frame_num_value_allowed_flag
  const uint32_t widthInMbs = r.ue() + 1;
  const uint32_t heightInMapUnits = r.ue() + 1;
  const bool frameMbsOnly = r.bit() != 0;
  if (!frameMbsOnly) r.bit();  // mb_adaptive_frame_field_flag
  r.bit();                     // direct_8x8_inference_flag
  uint32_t crop[4] = {0, 0, 0, 0};
  if (r.bit() != 0) {
    for (uint32_t& c : crop) c = r.ue();
  }
  // The limits hold the later products far inside int range.
  if (r.failed() || widthInMbs > kMaxPictureSide / 16 || heightInMapUnits > kMaxPictureSide / 16) {
    return std::nullopt;
  }
  const int chromaArrayType = separateColourPlanes ? 0 : info.chromaFormatIdc;
  const int64_t cropUnitX = chromaArrayType == 1 || chromaArrayType == 2 ? 2 : 1;
  // Cropping counts in chroma sample units, doubled vertically for field coding. With 4:2:0
  // frames, 68 rows and a bottom crop of 4 the height is 68 * 16 - 2 * 4 = 1080.
  const int64_t cropUnitY = (chromaArrayType == 1 ? 2 : 1) * (frameMbsOnly ? 1 : 2);
  const int64_t width = int64_t{widthInMbs} * 16 - cropUnitX * (int64_t{crop[0]} + crop[1]);
  const int64_t height =
      int64_t{heightInMapUnits} * 16 * (frameMbsOnly ? 1 : 2) - cropUnitY * (int64_t{crop[2]} + crop[3]);
  // Crop values come straight from the stream and may exceed the picture; the 64-bit sums let that
  // show as a negative size.
  if (width <= 0 || height <= 0) return std::nullopt;
  info.width = static_cast<int>(width);
  info.height = static_cast<int>(height);
  return info;
}

}  // namespace voxa::record
