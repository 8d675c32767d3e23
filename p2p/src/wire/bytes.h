// Big-endian byte writer and bounds-checked reader for the transport's datagrams.
#ifndef VOXA_P2P_WIRE_BYTES_H
#define VOXA_P2P_WIRE_BYTES_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace p2p::wire {

using Bytes = std::vector<uint8_t>;

// Appends to a vector owned by the caller, which must outlive the writer. Wider fields are built
// from narrower ones, high half first: u16(0x1234) appends 0x12, then 0x34.
class ByteWriter {
 public:
  explicit ByteWriter(Bytes& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v >> 8));
    u8(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v >> 32));
    u32(static_cast<uint32_t>(v));
  }
  void raw(const uint8_t* data, size_t size) { out_.insert(out_.end(), data, data + size); }
  void raw(std::span<const uint8_t> data) { raw(data.data(), data.size()); }

 private:
  Bytes& out_;
};

// Reads fields in order; after the first read past the end every read yields 0 and ok() is false.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}
  // take() has already moved pos_ past the byte, hence the - 1.
  uint8_t u8() { return take(1) ? data_[pos_ - 1] : 0; }
  uint16_t u16() {
    // The high half needs its own statement: the operands of | have no fixed order of evaluation,
    // so two reads in one expression could swap.
    const uint16_t hi = u8();
    return static_cast<uint16_t>((hi << 8) | u8());
  }
  uint32_t u32() {
    const uint32_t hi = u16();
    return (hi << 16) | u16();
  }
  uint64_t u64() {
    const uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  // Copies `size` bytes into out (zeros when short).
  void raw(uint8_t* out, size_t size) {
    if (take(size)) {
      std::memcpy(out, data_.data() + pos_ - size, size);
    } else {
      std::memset(out, 0, size);
    }
  }
  // Consumes the remainder, so a second call gives an empty span. The span points into the
  // caller's buffer and is valid just as long.
  std::span<const uint8_t> rest() {
    auto rest = ok_ ? data_.subspan(pos_) : std::span<const uint8_t>();
    pos_ = data_.size();
    return rest;
  }
  size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  size_t position() const { return pos_; }
  bool ok() const { return ok_; }

 private:
  bool take(size_t n) {
    // Written as a subtraction because pos_ + n could wrap for a huge n, while pos_ never exceeds
    // the size. A failed read clears ok_ for good.
    if (!ok_ || data_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    pos_ += n;
    return true;
  }
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace p2p::wire

#endif  // VOXA_P2P_WIRE_BYTES_H
