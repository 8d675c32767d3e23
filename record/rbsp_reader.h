// Reading the payload of an H.264 NAL unit bit by bit: emulation prevention bytes removed first,
// every read past the end noted rather than performed. Shared by the parameter set and slice header
// parsers of this library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace voxa::record::detail {

// Reads the bits of an RBSP with exp-Golomb codes; every read past the end returns 0 and marks the
// reader as failed, so a parser may read on and check failed() once.
class BitReader {
 public:
  explicit BitReader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  uint32_t bits(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 1) | bit();
    return value;
  }
  uint32_t bit() {
    if (position_ >= bytes_.size() * 8) {
      failed_ = true;
      return 0;
    }
    const uint32_t value = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1U;
    ++position_;
    return value;
  }
  uint32_t ue() {
    int zeros = 0;
    while (bit() == 0) {
      if (failed_ || ++zeros > 31) {
        failed_ = true;
        return 0;
      }
    }
    return ((1U << zeros) - 1) + bits(zeros);
  }
  int32_t se() {
    const uint32_t code = ue();
    return (code & 1) != 0 ? static_cast<int32_t>((code + 1) / 2) : -static_cast<int32_t>(code / 2);
  }
  bool failed() const { return failed_; }
  // Marks the input as malformed, as a read past its end would.
  void fail() { failed_ = true; }

 private:
  std::vector<uint8_t> bytes_;
  size_t position_ = 0;
  bool failed_ = false;
};

// The payload of a NAL unit (header byte skipped) without its emulation prevention bytes.
inline std::vector<uint8_t> unescapedPayload(const uint8_t* nal, size_t size) {
  std::vector<uint8_t> out;
  out.reserve(size);
  int zeros = 0;
  for (size_t i = 1; i < size; ++i) {  // past the header byte
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    out.push_back(nal[i]);
  }
  return out;
}

// Profiles whose SPS carries chroma format, bit depths and scaling matrices.
inline bool hasChromaFields(uint32_t profileIdc) {
  switch (profileIdc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

// False when a delta lies outside -128..127 (the only values a scaling list may hold).
inline bool skipScalingList(BitReader& r, int size) {
  int32_t last = 8;
  int32_t next = 8;
  for (int j = 0; j < size && !r.failed(); ++j) {
    if (next != 0) {
      const int32_t delta = r.se();
      if (delta < -128 || delta > 127) return false;
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
  return true;
}

}  // namespace voxa::record::detail
