/*
 * Cuts an Annex B stream into NAL units, groups them by picture and writes a group out again in a
 * chosen layout. The spans from splitNalUnits point into the caller's buffer and are passed on by
 * groupAccessUnits, so that buffer must outlive both results. buildAccessUnit is the step that
 * copies the bytes.
 */
#include "device/annexb.h"

#include <array>

namespace voxa::device {
namespace {

// Position of the next 00 00 01 at or after `from`, or `size`.
size_t findStartCode(const uint8_t* data, size_t size, size_t from) {
  // Written as i + 3 <= size because size - 3 would wrap around for inputs shorter than three
  // bytes.
  for (size_t i = from; i + 3 <= size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
  }
  return size;
}

bool startsPicture(const NalSpan& nal) {
  // first_mb_in_slice is ue(v); it is 0 exactly when its first bit is 1.
  return nal.isSlice() && nal.size > 1 && (nal.data[1] & 0x80) != 0;
}

void appendNal(std::vector<uint8_t>& out, const uint8_t* nal, size_t size, int startCodeBytes) {
  // The extra zero goes in front; a value other than 4 gives the 3-byte form.
  if (startCodeBytes == 4) out.push_back(0);
  out.insert(out.end(), {0, 0, 1});
  out.insert(out.end(), nal, nal + size);
}

// user_data_unregistered SEI: a fixed UUID and a short text, free of 00 00 sequences.
constexpr std::array<uint8_t, 26> kSei = {0x06, 0x05, 0x16, 'V', 'O', 'X', 'A', 'd', 'e',
                                          'v',  's',  'i',  'm', 'U', 'U', 'I', 'D', '!',
                                          '!',  's',  'i',  'm', 'S', 'E', 'I', 0x80};
// Access unit delimiter, primary_pic_type 7 (any slice type).
constexpr std::array<uint8_t, 2> kAud = {0x09, 0xF0};

}  // namespace

std::vector<NalSpan> splitNalUnits(const uint8_t* data, size_t size) {
  std::vector<NalSpan> nals;
  // Bytes before the first start code are skipped, and data without one gives an empty list.
  size_t start = findStartCode(data, size, 0);
  while (start < size) {
    const size_t begin = start + 3;
    const size_t next = findStartCode(data, size, begin);
    size_t end = next;
    while (end > begin && data[end - 1] == 0) --end;  // the zero of a 4-byte start code, trailing zeros
    // Two start codes in a row leave nothing between them; dropping that keeps a type byte in each
    // span.
    if (end > begin) nals.push_back(NalSpan{data + begin, end - begin});
    start = next;
  }
  return nals;
}

std::vector<std::vector<NalSpan>> groupAccessUnits(const std::vector<NalSpan>& nals) {
  std::vector<std::vector<NalSpan>> units;
  std::vector<NalSpan> current;
  bool hasSlice = false;
  for (const NalSpan& nal : nals) {
    const uint8_t type = nal.type();
    const bool opensUnit =
        type == NAL_AUD || type == NAL_SPS || type == NAL_PPS || type == NAL_SEI || startsPicture(nal);
    // These units open a new picture only after a slice, so SPS, PPS, IDR, SPS, PPS, IDR gives two
    // groups of three. Further slices of the same picture do not start at macroblock 0 and stay in
    // the group.
    if (opensUnit && hasSlice) {
      units.push_back(std::move(current));
      current.clear();
      hasSlice = false;
    }
    current.push_back(nal);
    hasSlice = hasSlice || nal.isSlice();
  }
  // Trailing units without a slice are not a picture and are left out.
  if (hasSlice) units.push_back(std::move(current));
  return units;
}

// Writes the delimiter, SPS, PPS, SEI and slices in that order, as H.264 wants the delimiter first
// and the sets before the slices that use them. Delimiters and SEI from the input are not copied,
// and parameter sets go out only with an IDR picture. key may be null.
std::vector<uint8_t> buildAccessUnit(const std::vector<NalSpan>& nals, const AccessUnitLayout& layout,
                                     bool* key) {
  std::vector<uint8_t> out;
  bool isKey = false;
  for (const NalSpan& nal : nals) isKey = isKey || nal.type() == NAL_IDR;
  if (layout.withSeiAndAud) appendNal(out, kAud.data(), kAud.size(), layout.startCodeBytes);
  if (isKey) {
    for (const NalSpan& nal : nals) {
      if (nal.type() == NAL_SPS) appendNal(out, nal.data, nal.size, layout.startCodeBytes);
    }
    for (const NalSpan& nal : nals) {
      if (nal.type() == NAL_PPS) appendNal(out, nal.data, nal.size, layout.startCodeBytes);
    }
  }
  if (layout.withSeiAndAud) appendNal(out, kSei.data(), kSei.size(), layout.startCodeBytes);
  for (const NalSpan& nal : nals) {
    if (nal.isSlice()) appendNal(out, nal.data, nal.size, layout.startCodeBytes);
  }
  if (key != nullptr) *key = isKey;
  return out;
}

}  // namespace voxa::device
