// Annex-B H.264 byte streams: splitting into NAL units and access units, and building the access
// unit layout the device sends (key frame = SPS, PPS, IDR; 4-byte start codes unless told otherwise).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace voxa::device {

enum NalType : uint8_t {
  NAL_SLICE = 1,
  NAL_IDR = 5,
  NAL_SEI = 6,
  NAL_SPS = 7,
  NAL_PPS = 8,
  NAL_AUD = 9,
};

// One NAL unit inside a caller's buffer, without its start code.
struct NalSpan {
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint8_t type() const { return size > 0 ? data[0] & 0x1F : 0; }
  bool isSlice() const { return type() == NAL_SLICE || type() == NAL_IDR; }
};

// Any thread. The NAL units of an Annex-B buffer (3- or 4-byte start codes); bytes before the first
// start code and trailing zero bytes of each unit are left out.
std::vector<NalSpan> splitNalUnits(const uint8_t* data, size_t size);

// Any thread. Groups NAL units into access units: a new one begins at an AUD, SPS, PPS or SEI, or at
// a slice whose first_mb_in_slice is 0, once the current one holds a slice.
std::vector<std::vector<NalSpan>> groupAccessUnits(const std::vector<NalSpan>& nals);

struct AccessUnitLayout {
  int startCodeBytes = 4;      // 4, or 3 for the short form
  bool withSeiAndAud = false;  // AUD first, a small SEI before the first slice
};

// Any thread. Builds one access unit to send: AUD (when asked), SPS and PPS (key frames), SEI (when
// asked), then every slice; SEI, AUD and other units of the input are left out. `key` reports
// whether the unit holds an IDR slice.
std::vector<uint8_t> buildAccessUnit(const std::vector<NalSpan>& nals, const AccessUnitLayout& layout,
                                     bool* key);

}  // namespace voxa::device
