// Hand-made H.264 parameter sets and slice headers for the picture order tests: only the fields the
// order count depends on are chosen, the rest take plain values (Main profile, 4:2:0, frames only).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace voxa::record::testing {

// Writes bits, exp-Golomb codes included, and packs them into a NAL unit.
class BitWriter {
 public:
  void bits(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bits_.push_back(((value >> i) & 1U) != 0);
  }
  void ue(uint32_t value) {
    const uint64_t code = uint64_t{value} + 1;
    int length = 0;
    while ((code >> length) > 1) ++length;
    bits(0, length);
    for (int i = length; i >= 0; --i) bits_.push_back(((code >> i) & 1U) != 0);
  }
  void se(int32_t value) { ue(value > 0 ? uint32_t(2 * value - 1) : uint32_t(-2 * int64_t{value})); }
  // The header byte, then the payload with its stop bit and emulation prevention bytes.
  std::vector<uint8_t> nal(uint8_t header) {
    bits_.push_back(true);
    while (bits_.size() % 8 != 0) bits_.push_back(false);
    std::vector<uint8_t> out = {header};
    int zeros = 0;
    for (size_t i = 0; i < bits_.size(); i += 8) {
      uint8_t byte = 0;
      for (size_t j = 0; j < 8; ++j) byte = uint8_t(byte << 1 | (bits_[i + j] ? 1 : 0));
      if (zeros >= 2 && byte <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      zeros = byte == 0 ? zeros + 1 : 0;
      out.push_back(byte);
    }
    return out;
  }

 private:
  std::vector<bool> bits_;
};

struct SpsFields {
  uint32_t pocType = 0;
  uint8_t levelIdc = 30;
  uint32_t widthInMbs = 20;
  uint32_t heightInMbs = 15;
  int32_t offsetForNonRefPic = 0;                              // type 1
  int32_t offsetForTopToBottomField = 0;                       // type 1
  std::vector<int32_t> offsetForRefFrame = {};                 // type 1
  std::optional<uint32_t> maxNumReorderFrames = std::nullopt;  // declared in the VUI when set
  uint32_t log2MaxFrameNumMinus4 = 0;                          // 16 frame numbers
  uint32_t log2MaxPocLsbMinus4 = 0;                            // 16 order count values (type 0)
};

struct PpsFields {
  bool bottomFieldPicOrderPresent = false;
  uint32_t weightedBipredIdc = 0;
};

struct PictureFields {
  uint8_t nalRefIdc = 3;
  bool idr = false;
  uint32_t sliceType = 0;  // 0 P, 1 B, 2 I
  uint32_t frameNum = 0;
  uint32_t pocLsb = 0;         // type 0
  int32_t deltaPocBottom = 0;  // type 0, with bottomFieldPicOrderPresent
  int32_t deltaPoc0 = 0;       // type 1
  bool memoryManagement5 = false;
  bool weightsAndListChanges = false;  // two references, a list change and weights before the marking
};

inline std::vector<uint8_t> makeSps(const SpsFields& s) {
  BitWriter w;
  w.bits(77, 8);  // Main
  w.bits(0, 8);
  w.bits(s.levelIdc, 8);
  w.ue(0);  // id
  w.ue(s.log2MaxFrameNumMinus4);
  w.ue(s.pocType);
  if (s.pocType == 0) {
    w.ue(s.log2MaxPocLsbMinus4);
  } else if (s.pocType == 1) {
    w.bits(0, 1);  // delta_pic_order_always_zero_flag
    w.se(s.offsetForNonRefPic);
    w.se(s.offsetForTopToBottomField);
    w.ue(uint32_t(s.offsetForRefFrame.size()));
    for (int32_t offset : s.offsetForRefFrame) w.se(offset);
  }
  w.ue(4);       // max_num_ref_frames
  w.bits(0, 1);  // gaps
  w.ue(s.widthInMbs - 1);
  w.ue(s.heightInMbs - 1);
  w.bits(1, 1);  // frame_mbs_only_flag
  w.bits(1, 1);  // direct_8x8_inference_flag
  w.bits(0, 1);  // cropping
  w.bits(s.maxNumReorderFrames ? 1 : 0, 1);
  if (s.maxNumReorderFrames) {
    w.bits(0, 4);  // aspect ratio, overscan, signal type, chroma location
    w.bits(1, 1);  // timing
    w.bits(1, 32);
    w.bits(50, 32);
    w.bits(1, 1);
    w.bits(0, 2);  // no HRD
    w.bits(0, 1);  // pic_struct_present_flag
    w.bits(1, 1);  // bitstream_restriction_flag
    w.bits(1, 1);
    w.ue(2);
    w.ue(1);
    w.ue(16);
    w.ue(16);
    w.ue(*s.maxNumReorderFrames);
    w.ue(*s.maxNumReorderFrames + 1);
  }
  return w.nal(0x67);
}

inline std::vector<uint8_t> makePps(const PpsFields& p) {
  BitWriter w;
  w.ue(0);       // id
  w.ue(0);       // SPS id
  w.bits(0, 1);  // CAVLC
  w.bits(p.bottomFieldPicOrderPresent ? 1 : 0, 1);
  w.ue(0);       // one slice group
  w.ue(0);       // one reference in list 0 by default
  w.ue(0);       // and in list 1
  w.bits(0, 1);  // weighted_pred_flag
  w.bits(p.weightedBipredIdc, 2);
  w.se(0);
  w.se(0);
  w.se(0);
  w.bits(1, 1);  // deblocking control
  w.bits(0, 1);
  w.bits(0, 1);  // no redundant_pic_cnt
  return w.nal(0x68);
}

inline void writeListChange(BitWriter& w, bool change) {
  w.bits(change ? 1 : 0, 1);
  if (!change) return;
  w.ue(0);  // subtract from the picture number
  w.ue(0);
  w.ue(3);  // end
}

inline void writeWeights(BitWriter& w, uint32_t entries) {
  for (uint32_t i = 0; i < entries; ++i) {
    w.bits(1, 1);
    w.se(7);  // read as a marking operation by mistake, this is no valid one
    w.se(-1);
    w.bits(1, 1);
    for (int j = 0; j < 4; ++j) w.se(j - 2);
  }
}

inline std::vector<uint8_t> makeSlice(const SpsFields& s, const PpsFields& p, const PictureFields& picture) {
  BitWriter w;
  w.ue(0);                      // first_mb_in_slice
  w.ue(picture.sliceType + 5);  // the "all slices alike" form
  w.ue(0);                      // PPS id
  w.bits(picture.frameNum, int(s.log2MaxFrameNumMinus4) + 4);
  if (picture.idr) w.ue(0);  // idr_pic_id
  if (s.pocType == 0) {
    w.bits(picture.pocLsb, int(s.log2MaxPocLsbMinus4) + 4);
    if (p.bottomFieldPicOrderPresent) w.se(picture.deltaPocBottom);
  } else if (s.pocType == 1) {
    w.se(picture.deltaPoc0);
    if (p.bottomFieldPicOrderPresent) w.se(0);
  }
  const bool b = picture.sliceType == 1;
  const bool predicted = picture.sliceType == 0 || b;
  if (b) w.bits(1, 1);  // direct_spatial_mv_pred_flag
  if (predicted) {
    w.bits(picture.weightsAndListChanges ? 1 : 0, 1);  // override the number of references
    if (picture.weightsAndListChanges) {
      w.ue(1);
      if (b) w.ue(0);
    }
    writeListChange(w, picture.weightsAndListChanges);
    if (b) writeListChange(w, picture.weightsAndListChanges);
  }
  if (b && p.weightedBipredIdc == 1) {
    w.ue(5);
    w.ue(5);
    writeWeights(w, picture.weightsAndListChanges ? 2 : 1);
    writeWeights(w, 1);
  }
  if (picture.nalRefIdc != 0) {
    if (picture.idr) {
      w.bits(0, 2);
    } else if (picture.memoryManagement5 || picture.weightsAndListChanges) {
      w.bits(1, 1);  // adaptive marking
      if (picture.weightsAndListChanges) {
        w.ue(1);  // forget a short-term picture first
        w.ue(0);
      }
      if (picture.memoryManagement5) w.ue(5);
      w.ue(0);
    } else {
      w.bits(0, 1);
    }
  }
  w.se(0);  // slice_qp_delta
  return w.nal(uint8_t(picture.nalRefIdc << 5 | (picture.idr ? 5 : 1)));
}

}  // namespace voxa::record::testing
