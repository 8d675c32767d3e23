// H.264 byte streams as cameras send them (Annex B): NAL units behind 3- or 4-byte start codes,
// and the few sequence parameter set fields a recording needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace voxa::record {

enum NalUnitType : uint8_t {
  NAL_SLICE = 1,
  NAL_IDR = 5,
  NAL_SEI = 6,
  NAL_SPS = 7,
  NAL_PPS = 8,
  NAL_AUD = 9,
};

// One NAL unit inside the caller's buffer: header byte first, no start code.
struct NalUnit {
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint8_t type() const { return static_cast<uint8_t>(data[0] & 0x1F); }
  // Coded slice of a picture (types 1 to 5).
  bool isSlice() const { return type() >= NAL_SLICE && type() <= NAL_IDR; }
};

// Any thread: replaces `units` with the NAL units of an Annex-B buffer. Start codes may be 00 00 01
// or 00 00 00 01; bytes before the first start code and the zero bytes that trail a unit (they
// belong to the next start code) are left out; empty units are skipped.
void splitNalUnits(const uint8_t* data, size_t size, std::vector<NalUnit>& units);

// What a track needs to know of a sequence parameter set.
struct SpsInfo {
  int width = 0;  // displayed size, after cropping
  int height = 0;
  uint8_t profileIdc = 0;
  uint8_t constraintFlags = 0;
  uint8_t levelIdc = 0;
  int chromaFormatIdc = 1;
  int bitDepthLuma = 8;
  int bitDepthChroma = 8;
};

// Any thread: the fields of one SPS NAL unit (header byte included); nothing when the unit is not
// an SPS or is cut short or malformed.
std::optional<SpsInfo> parseSps(const uint8_t* nal, size_t size);

}  // namespace voxa::record
