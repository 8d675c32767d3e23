/*
 * Turns encoded H.264 packets, either Annex B or length-prefixed, into access units with 4-byte
 * start codes. setExtradata picks the input form and stores the first parameter sets; frame then
 * splits each packet, takes newer sets from it and writes both in front of key pictures. SEI units
 * that arrive without a picture wait in pending_ and go out with the next picture. A
 * length-prefixed stream needs setExtradata before frame, because split relies on lengthSize_.
 */
#include "device/access_unit_framer.h"

#include "device/annexb.h"

namespace voxa::device {
namespace {

constexpr uint8_t kRecoveryPointPayload = 6;

void appendNal(std::vector<uint8_t>& out, const uint8_t* nal, size_t size) {
  out.insert(out.end(), {0, 0, 0, 1});
  out.insert(out.end(), nal, nal + size);
}

// The NAL unit's payload without emulation prevention bytes (00 00 03 -> 00 00).
std::vector<uint8_t> rbsp(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  out.reserve(size);
  int zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    // Only a 03 after two or more zeros is dropped, and the count then restarts: 00 00 03 00 00 03
    // 01 becomes 00 00 00 00 01.
    if (zeros >= 2 && data[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = data[i] == 0 ? zeros + 1 : 0;
    out.push_back(data[i]);
  }
  return out;
}

}  // namespace

bool seiHasRecoveryPoint(const uint8_t* nal, size_t size) {
  if (size < 2 || (nal[0] & 0x1F) != NAL_SEI) return false;
  const std::vector<uint8_t> body = rbsp(nal + 1, size - 1);
  size_t at = 0;
  // sei_message()s until the rbsp trailing bits (0x80).
  while (at < body.size() && body[at] != 0x80) {
    // Type and length are each coded as a run of FF bytes plus one last byte: FF 05 stands for 255
    // + 5 = 260.
    uint32_t type = 0;
    while (at < body.size() && body[at] == 0xFF) type += body[at++];
    if (at >= body.size()) return false;
    type += body[at++];
    uint32_t length = 0;
    while (at < body.size() && body[at] == 0xFF) length += body[at++];
    if (at >= body.size()) return false;
    length += body[at++];
    if (type == kRecoveryPointPayload) return true;
    // A length that points past the end simply ends the loop, and the answer is false.
    at += length;
  }
  return false;
}

bool AccessUnitFramer::setExtradata(const uint8_t* data, size_t size) {
  // Stays 0, meaning Annex B, until a whole avcC record has been read; a record cut short returns
  // false but the sets kept so far remain.
  lengthSize_ = 0;
  if (size == 0) return true;
  if (data[0] != 1) {
    for (const NalSpan& nal : splitNalUnits(data, size)) keep(Nal{nal.data, nal.size});
    return true;
  }
  // avcC: version, profile, compatibility, level, 6 bits + lengthSizeMinusOne, 3 bits + SPS count,
  // then each SPS and PPS behind a 16-bit length.
  if (size < 7) return false;
  const size_t lengthSize = (data[4] & 3) + 1u;
  size_t at = 5;
  for (int list = 0; list < 2; ++list) {
    if (at >= size) return false;
    // The SPS count shares its byte with three reserved bits, while the PPS count fills the whole
    // byte.
    const int count = list == 0 ? (data[at] & 0x1F) : data[at];
    ++at;
    for (int i = 0; i < count; ++i) {
      if (at + 2 > size) return false;
      const size_t length = static_cast<size_t>(data[at]) << 8 | data[at + 1];
      at += 2;
      if (length == 0 || at + length > size) return false;
      keep(Nal{data + at, length});
      at += length;
    }
  }
  lengthSize_ = lengthSize;
  return true;
}

std::vector<AccessUnitFramer::Nal> AccessUnitFramer::split(const uint8_t* data, size_t size) const {
  std::vector<Nal> nals;
  if (lengthSize_ == 0) {
    for (const NalSpan& nal : splitNalUnits(data, size)) nals.push_back(Nal{nal.data, nal.size});
    return nals;
  }
  size_t at = 0;
  while (at < size) {
    // One unit that runs past the end voids the whole packet, so frame finds no picture in it and
    // returns false.
    if (at + lengthSize_ > size) return {};
    size_t length = 0;
    // Big-endian: the bytes 00 00 01 02 give 258.
    for (size_t i = 0; i < lengthSize_; ++i) length = length << 8 | data[at + i];
    at += lengthSize_;
    if (length > size - at) return {};
    // Empty units are skipped because keep and frame read the first byte of each unit.
    if (length > 0) nals.push_back(Nal{data + at, length});
    at += length;
  }
  return nals;
}

// Copies the bytes, since the unit points into the caller's packet; the latest set of each kind
// wins.
void AccessUnitFramer::keep(const Nal& nal) {
  const uint8_t type = nal.data[0] & 0x1F;
  if (type == NAL_SPS) sps_.assign(nal.data, nal.data + nal.size);
  if (type == NAL_PPS) pps_.assign(nal.data, nal.data + nal.size);
}

bool AccessUnitFramer::frame(const uint8_t* data, size_t size, VideoFrame* out) {
  const std::vector<Nal> nals = split(data, size);
  bool picture = false;
  bool key = false;
  for (const Nal& nal : nals) {
    const uint8_t type = nal.data[0] & 0x1F;
    keep(nal);
    picture = picture || type == NAL_SLICE || type == NAL_IDR || type == 2;
    key = key || type == NAL_IDR || (type == NAL_SEI && seiHasRecoveryPoint(nal.data, nal.size));
  }
  if (!picture) {
    for (const Nal& nal : nals) {
      if ((nal.data[0] & 0x1F) == NAL_SEI) appendNal(pending_, nal.data, nal.size);
    }
    // Without a picture, key can only come from a recovery point SEI, so the next picture inherits
    // it.
    pendingRecovery_ = pendingRecovery_ || key;
    return false;
  }
  key = key || pendingRecovery_;
  pendingRecovery_ = false;
  std::vector<uint8_t> unit;
  unit.reserve(size + sps_.size() + pps_.size() + pending_.size() + 16);
  if (key && !sps_.empty() && !pps_.empty()) {
    appendNal(unit, sps_.data(), sps_.size());
    appendNal(unit, pps_.data(), pps_.size());
    // The first key picture only records its SPS; a change is flagged when a later one differs.
    if (!lastKeySps_.empty() && lastKeySps_ != sps_) formatChanged_ = true;
    lastKeySps_ = sps_;
  }
  unit.insert(unit.end(), pending_.begin(), pending_.end());
  pending_.clear();
  for (const Nal& nal : nals) {
    const uint8_t type = nal.data[0] & 0x1F;
    // A key picture already has the stored sets in front, and other pictures go out without them.
    if (type == NAL_SPS || type == NAL_PPS || type == NAL_AUD) continue;
    appendNal(unit, nal.data, nal.size);
  }
  out->accessUnit = std::move(unit);
  // A key picture counts as one only when both sets precede it, since a decoder could not start
  // there otherwise.
  out->key = key && !sps_.empty() && !pps_.empty();
  return true;
}

bool AccessUnitFramer::takeFormatChange() {
  const bool changed = formatChanged_;
  formatChanged_ = false;
  return changed;
}

}  // namespace voxa::device
