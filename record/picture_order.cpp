/*
 * Works out the display order of H.264 pictures from their SPS, PPS and slice headers, and how
 * many frames a stream may reorder. PictureOrderCounter::accessUnit stores the parameter sets it
 * meets, finds the PPS and SPS of the first slice and passes the parsed slice to order, which
 * computes the picture order count. That count builds on state from earlier pictures, so access
 * units must come in decode order. The parsers read fields strictly in sequence, since skipping
 * one would shift those behind it.
 */
#include "record/picture_order.h"

#include <algorithm>

#include "rbsp_reader.h"

namespace voxa::record {

using detail::BitReader;

namespace {

// A slice header, weight tables included, fits in far fewer bytes; reading no further keeps the
// cost per picture small whatever the picture's size.
constexpr size_t kSliceHeaderBytes = 1024;
constexpr uint32_t kMaxDpbFrames = 16;

// The limit applies to the raw bytes, before unescaping.
BitReader payloadReader(const uint8_t* nal, size_t size, size_t limit = SIZE_MAX) {
  return BitReader(detail::unescapedPayload(nal, std::min(size, limit)));
}

// The count is at most 32 by the standard; a larger one marks the reader as failed, which makes
// the caller drop the whole VUI result.
void skipHrdParameters(BitReader& r) {
  const uint32_t cpbCount = r.ue() + 1;
  if (cpbCount > 32) {
    r.fail();
    return;
  }
  r.bits(8);  // bit_rate_scale, cpb_size_scale
  for (uint32_t i = 0; i < cpbCount && !r.failed(); ++i) {
    r.ue();   // bit_rate_value_minus1
    r.ue();   // cpb_size_value_minus1
    r.bit();  // cbr_flag
  }
  r.bits(20);  // four delay and offset lengths
}

// The VUI up to its bitstream restriction; leaves the reorder bound in `sps` when one is declared.
void readVui(BitReader& r, SpsOrderFields& sps) {
  // The short circuit matters: the 8-bit ratio is present only after a set flag, and just the
  // value 255 is followed by 32 bits of width and height.
  if (r.bit() != 0 && r.bits(8) == 255) r.bits(32);  // aspect ratio, extended SAR
  if (r.bit() != 0) r.bit();                         // overscan
  if (r.bit() != 0) {                                // video signal type
    r.bits(4);
    if (r.bit() != 0) r.bits(24);  // colour description
  }
  if (r.bit() != 0) {  // chroma location
    r.ue();
    r.ue();
  }
  if (r.bit() != 0) {  // timing: units per tick, time scale, fixed rate
    r.bits(32);
    r.bits(32);
    r.bit();
  }
  const bool nalHrd = r.bit() != 0;
  if (nalHrd) skipHrdParameters(r);
  const bool vclHrd = r.bit() != 0;
  if (vclHrd) skipHrdParameters(r);
  // Present once when either HRD block is, not once per block.
  if (nalHrd || vclHrd) r.bit();  // low_delay_hrd_flag
  r.bit();                        // pic_struct_present_flag
  if (r.bit() == 0 || r.failed()) return;
  r.bit();                             // motion_vectors_over_pic_boundaries_flag
  for (int i = 0; i < 4; ++i) r.ue();  // bytes per picture, bits per MB, two vector lengths
  const uint32_t reorder = r.ue();
  r.ue();  // max_dec_frame_buffering
  // Stored only when the field after it could be read too, so a cut VUI declares nothing.
  if (!r.failed()) sps.maxNumReorderFrames = reorder;
}

// Reads pairs of an operation and its value until the end mark 3. A missing end mark or an
// operation above 5 fails the reader, as the position of what follows is then unknown.
void skipRefPicListModification(BitReader& r) {
  if (r.bit() == 0) return;
  for (int i = 0; i < 100 && !r.failed(); ++i) {  // at most one change per reference and the end
    const uint32_t idc = r.ue();
    if (idc == 3) return;
    if (idc > 5) break;
    r.ue();  // abs_diff_pic_num_minus1, long_term_pic_num or abs_diff_view_idx_minus1
  }
  r.fail();  // no end mark
}

// An entry with both flags set takes two luma and four chroma values. Monochrome streams have no
// chroma flag, so it must not be read for them.
void skipWeightTable(BitReader& r, uint32_t entries, int chromaArrayType) {
  for (uint32_t i = 0; i < entries && !r.failed(); ++i) {
    if (r.bit() != 0) {  // luma weight and offset
      r.se();
      r.se();
    }
    if (chromaArrayType != 0 && r.bit() != 0) {
      for (int j = 0; j < 4; ++j) r.se();  // Cb and Cr weights and offsets
    }
  }
}

// dec_ref_pic_marking of a non-IDR reference picture: true when it holds MMCO 5.
bool hasMemoryManagement5(BitReader& r) {
  if (r.bit() == 0) return false;  // sliding window
  for (int i = 0; i < 100 && !r.failed(); ++i) {
    const uint32_t operation = r.ue();
    if (operation == 0) return false;
    // Later operations are not read: one MMCO 5 is enough to reset the order count.
    if (operation == 5) return !r.failed();
    if (operation > 6) return false;
    // Operation 3 has two operands, so it passes two of these tests, and their order is that of
    // the bitstream.
    if (operation == 1 || operation == 3) r.ue();  // difference_of_pic_nums_minus1
    if (operation == 2) r.ue();                    // long_term_pic_num
    if (operation == 3 || operation == 6) r.ue();  // long_term_frame_idx
    if (operation == 4) r.ue();                    // max_long_term_frame_idx_plus1
  }
  return false;
}

// Capacity of the decoded picture buffer in macroblocks for a level. levelIdc is ten times the
// level, so 40 means level 4. Level 1b is signalled as 9, or as 11 together with constraint set 3
// in the three older profiles.
uint32_t maxDpbMbs(const SpsOrderFields& sps) {
  const bool level1b =
      sps.levelIdc == 9 || (sps.levelIdc == 11 && sps.constraintSet3 &&
                            (sps.profileIdc == 66 || sps.profileIdc == 77 || sps.profileIdc == 88));
  if (level1b) return 396;
  switch (sps.levelIdc) {
    case 10:
      return 396;
    case 11:
      return 900;
    case 12:
    case 13:
    case 20:
      return 2376;
    case 21:
      return 4752;
    case 22:
    case 30:
      return 8100;
    case 31:
      return 18000;
    case 32:
      return 20480;
    case 40:
    case 41:
      return 32768;
    case 42:
      return 34816;
    case 50:
      return 110400;
    case 51:
    case 52:
      return 184320;
    // Levels not listed get the largest value, so the reorder bound comes out too high rather than
    // too low.
    default:
      return 696320;
  }
}

}  // namespace

// Nothing is returned when the fields up to the cropping are cut short or out of range, as a slice
// header could not be read with them. The VUI behind them is optional.
std::optional<SpsOrderFields> parseSpsOrder(const uint8_t* nal, size_t size) {
  if (nal == nullptr || size < 4 || (nal[0] & 0x1F) != NAL_SPS) return std::nullopt;
  BitReader r = payloadReader(nal, size);
  SpsOrderFields sps;
  sps.profileIdc = static_cast<uint8_t>(r.bits(8));
  sps.constraintSet3 = (r.bits(8) & 0x10) != 0;
  sps.levelIdc = static_cast<uint8_t>(r.bits(8));
  sps.id = r.ue();
  // The id later indexes the counter's table, so it is bounded here.
  if (sps.id > 31) return std::nullopt;
  if (detail::hasChromaFields(sps.profileIdc)) {
    const uint32_t chromaFormat = r.ue();
    if (chromaFormat > 3) return std::nullopt;
    if (chromaFormat == 3) sps.separateColourPlanes = r.bit() != 0;
    // Separately coded colour planes are treated as monochrome: their slices carry no chroma
    // weights.
    sps.chromaArrayType = sps.separateColourPlanes ? 0 : static_cast<int>(chromaFormat);
    r.ue();   // bit_depth_luma_minus8
    r.ue();   // bit_depth_chroma_minus8
    r.bit();  // qpprime_y_zero_transform_bypass_flag
    if (r.bit() != 0) {
      const int lists = chromaFormat != 3 ? 8 : 12;
      for (int i = 0; i < lists && !r.failed(); ++i) {
        if (r.bit() != 0 && !detail::skipScalingList(r, i < 6 ? 16 : 64)) return std::nullopt;
      }
    }
  }
  const uint32_t log2MaxFrameNumMinus4 = r.ue();
  // The value 12 gives 16 bits, the longest frame_num the standard allows.
  if (log2MaxFrameNumMinus4 > 12) return std::nullopt;
  sps.log2MaxFrameNum = static_cast<int>(log2MaxFrameNumMinus4) + 4;
  sps.pocType = r.ue();
  if (sps.pocType == 0) {
    const uint32_t log2MaxPocLsbMinus4 = r.ue();
    if (log2MaxPocLsbMinus4 > 12) return std::nullopt;
    sps.log2MaxPocLsb = static_cast<int>(log2MaxPocLsbMinus4) + 4;
  } else if (sps.pocType == 1) {
    sps.deltaPicOrderAlwaysZero = r.bit() != 0;
    sps.offsetForNonRefPic = r.se();
    sps.offsetForTopToBottomField = r.se();
    const uint32_t cycle = r.ue();
    if (cycle > 255) return std::nullopt;
    // The order matters: picture order type 1 sums these offsets by position within the cycle.
    for (uint32_t i = 0; i < cycle && !r.failed(); ++i) sps.offsetForRefFrame.push_back(r.se());
  } else if (sps.pocType != 2) {
    return std::nullopt;
  }
  r.ue();   // max_num_ref_frames
  r.bit();  // gaps_in_frame_num_value_allowed_flag
  sps.widthInMbs = r.ue() + 1;
  sps.heightInMapUnits = r.ue() + 1;
  sps.frameMbsOnly = r.bit() != 0;
  if (!sps.frameMbsOnly) r.bit();  // mb_adaptive_frame_field_flag
  r.bit();                         // direct_8x8_inference_flag
  if (r.bit() != 0) {
    for (int i = 0; i < 4; ++i) r.ue();  // cropping
  }
  if (r.failed()) return std::nullopt;
  // A VUI cut short or malformed only loses the declared bound.
  if (r.bit() != 0) {
    readVui(r, sps);
    if (r.failed()) sps.maxNumReorderFrames.reset();
  }
  return sps;
}

// Reads up to the redundant picture flag, the last field the slice parser needs; anything behind
// it is left alone.
std::optional<PpsOrderFields> parsePpsOrder(const uint8_t* nal, size_t size) {
  if (nal == nullptr || size < 2 || (nal[0] & 0x1F) != NAL_PPS) return std::nullopt;
  BitReader r = payloadReader(nal, size);
  PpsOrderFields pps;
  pps.id = r.ue();
  pps.spsId = r.ue();
  if (pps.id > 255 || pps.spsId > 31) return std::nullopt;
  r.bit();  // entropy_coding_mode_flag
  pps.bottomFieldPicOrderInFramePresent = r.bit() != 0;
  const uint32_t sliceGroups = r.ue() + 1;
  if (sliceGroups > 8) return std::nullopt;
  // Map type 1 has no fields of its own, so no branch handles it.
  if (sliceGroups > 1) {
    const uint32_t mapType = r.ue();
    if (mapType == 0) {
      for (uint32_t i = 0; i < sliceGroups; ++i) r.ue();  // run_length_minus1
    } else if (mapType == 2) {
      for (uint32_t i = 0; i + 1 < sliceGroups; ++i) {
        r.ue();  // top_left
        r.ue();  // bottom_right
      }
    } else if (mapType >= 3 && mapType <= 5) {
      r.bit();  // slice_group_change_direction_flag
      r.ue();   // slice_group_change_rate_minus1
    } else if (mapType == 6) {
      const uint32_t mapUnits = r.ue() + 1;
      // Bounds the loop below, whose count comes from the stream.
      if (mapUnits > (1U << 20)) return std::nullopt;
      // Ids take the fewest bits that hold them: 5 groups need 3, because 1 << 2 is below 5 and 1
      // << 3 is not.
      int idBits = 0;
      while ((1U << idBits) < sliceGroups) ++idBits;
      for (uint32_t i = 0; i < mapUnits && !r.failed(); ++i) r.bits(idBits);
    } else if (mapType > 6) {
      return std::nullopt;
    }
  }
  pps.numRefIdxL0DefaultActive = r.ue() + 1;
  pps.numRefIdxL1DefaultActive = r.ue() + 1;
  if (pps.numRefIdxL0DefaultActive > 32 || pps.numRefIdxL1DefaultActive > 32) return std::nullopt;
  pps.weightedPred = r.bit() != 0;
  pps.weightedBipredIdc = r.bits(2);
  r.se();   // pic_init_qp_minus26
  r.se();   // pic_init_qs_minus26
  r.se();   // chroma_qp_index_offset
  r.bit();  // deblocking_filter_control_present_flag
  r.bit();  // constrained_intra_pred_flag
  pps.redundantPicCntPresent = r.bit() != 0;
  if (r.failed()) return std::nullopt;
  return pps;
}

// Read ahead of the full header because its layout depends on the PPS that this id names. Three
// short codes precede the end, so 16 bytes are enough.
std::optional<uint32_t> slicePpsId(const uint8_t* nal, size_t size) {
  if (nal == nullptr || size < 2) return std::nullopt;
  const uint8_t type = nal[0] & 0x1F;
  if (type < NAL_SLICE || type > NAL_IDR) return std::nullopt;
  BitReader r = payloadReader(nal, size, 16);
  r.ue();  // first_mb_in_slice
  r.ue();  // slice_type
  const uint32_t id = r.ue();
  if (r.failed() || id > 255) return std::nullopt;
  return id;
}

// sps and pps must be the ones the slice refers to, since they set field widths and presence. A
// failure up to the order fields returns nothing; a later one still returns the slice, with
// memoryManagement5 left as it was.
std::optional<SliceOrderFields> parseSliceOrder(const uint8_t* nal, size_t size, const SpsOrderFields& sps,
                                                const PpsOrderFields& pps) {
  if (nal == nullptr || size < 2) return std::nullopt;
  const uint8_t type = nal[0] & 0x1F;
  if (type < NAL_SLICE || type > NAL_IDR) return std::nullopt;
  BitReader r = payloadReader(nal, size, kSliceHeaderBytes);
  SliceOrderFields slice;
  slice.nalRefIdc = static_cast<uint8_t>((nal[0] >> 5) & 3);
  slice.idr = type == NAL_IDR;
  r.ue();  // first_mb_in_slice
  slice.sliceType = r.ue();
  if (slice.sliceType > 9) return std::nullopt;
  slice.sliceType %= 5;
  r.ue();                                   // pic_parameter_set_id
  if (sps.separateColourPlanes) r.bits(2);  // colour_plane_id
  slice.frameNum = r.bits(sps.log2MaxFrameNum);
  if (!sps.frameMbsOnly) {
    slice.fieldPic = r.bit() != 0;
    if (slice.fieldPic) slice.bottomField = r.bit() != 0;
  }
  if (slice.idr) r.ue();  // idr_pic_id
  if (sps.pocType == 0) {
    slice.pocLsb = r.bits(sps.log2MaxPocLsb);
    if (pps.bottomFieldPicOrderInFramePresent && !slice.fieldPic) slice.deltaPocBottom = r.se();
  } else if (sps.pocType == 1 && !sps.deltaPicOrderAlwaysZero) {
    slice.deltaPoc[0] = r.se();
    if (pps.bottomFieldPicOrderInFramePresent && !slice.fieldPic) slice.deltaPoc[1] = r.se();
  }
  if (r.failed()) return std::nullopt;
  // Non-reference pictures have no reference marking, and the marking of an IDR picture cannot
  // hold MMCO 5.
  if (slice.nalRefIdc == 0 || slice.idr) return slice;

  // On to the reference marking, for MMCO 5.
  if (pps.redundantPicCntPresent) r.ue();
  const bool b = slice.sliceType == 1;
  const bool p = slice.sliceType == 0 || slice.sliceType == 3;
  if (b) r.bit();  // direct_spatial_mv_pred_flag
  uint32_t refsL0 = pps.numRefIdxL0DefaultActive;
  uint32_t refsL1 = pps.numRefIdxL1DefaultActive;
  // The slice may override the PPS defaults. These counts set how many weight table entries are
  // skipped below.
  if ((p || b) && r.bit() != 0) {
    refsL0 = r.ue() + 1;
    if (b) refsL1 = r.ue() + 1;
  }
  if (refsL0 > 32 || refsL1 > 32) return slice;
  if (slice.sliceType != 2 && slice.sliceType != 4) skipRefPicListModification(r);
  if (b) skipRefPicListModification(r);
  // Only explicit weighting puts a table in the header; for B slices that is mode 1, while mode 2
  // derives its weights.
  if ((pps.weightedPred && p) || (pps.weightedBipredIdc == 1 && b)) {
    r.ue();                                // luma_log2_weight_denom
    if (sps.chromaArrayType != 0) r.ue();  // chroma_log2_weight_denom
    skipWeightTable(r, refsL0, sps.chromaArrayType);
    if (b) skipWeightTable(r, refsL1, sps.chromaArrayType);
  }
  if (!r.failed()) slice.memoryManagement5 = hasMemoryManagement5(r);
  return slice;
}

// A declared bound wins, capped at 16. Otherwise the buffer size is divided by the frame size: 120
// x 68 macroblocks are 8160, and level 4 gives 32768 / 8160 = 4 frames. The result is at least 1,
// because such a stream may reorder.
uint32_t reorderBound(const SpsOrderFields& sps) {
  if (sps.maxNumReorderFrames) return std::min(*sps.maxNumReorderFrames, kMaxDpbFrames);
  if (sps.pocType == 2) return 0;  // display order is decode order
  const uint64_t frameMbs = uint64_t{sps.widthInMbs} * sps.heightInMapUnits * (sps.frameMbsOnly ? 1 : 2);
  if (frameMbs == 0) return kMaxDpbFrames;
  return static_cast<uint32_t>(std::clamp<uint64_t>(maxDpbMbs(sps) / frameMbs, 1, kMaxDpbFrames));
}

// A new set replaces the one with the same id; one that cannot be parsed leaves the old entry in
// use.
void PictureOrderCounter::learn(const NalUnit& unit) {
  if (unit.type() == NAL_SPS) {
    if (auto sps = parseSpsOrder(unit.data, unit.size)) spsById_[sps->id] = std::move(*sps);
  } else if (unit.type() == NAL_PPS) {
    if (auto pps = parsePpsOrder(unit.data, unit.size)) ppsById_[pps->id] = *pps;
  }
}

const SpsOrderFields* PictureOrderCounter::sps(uint32_t id) const {
  return id < spsById_.size() && spsById_[id] ? &*spsById_[id] : nullptr;
}

// Parameter sets ahead of the first slice are learned before it is read; units after that slice
// are not looked at. When the slice or its sets cannot be resolved, nothing is returned and the
// counting state stays as it was.
std::optional<PictureOrder> PictureOrderCounter::accessUnit(const std::vector<NalUnit>& units) {
  for (const NalUnit& unit : units) {
    if (!unit.isSlice()) {
      learn(unit);
      continue;
    }
    // Every slice of a picture carries the same order fields: the first one tells.
    const std::optional<uint32_t> ppsId = slicePpsId(unit.data, unit.size);
    if (!ppsId || !ppsById_[*ppsId]) return std::nullopt;
    const PpsOrderFields& pps = *ppsById_[*ppsId];
    // Looked up at each picture, as an SPS may arrive after the PPS that names it.
    const SpsOrderFields* seq = sps(pps.spsId);
    if (seq == nullptr) return std::nullopt;
    const std::optional<SliceOrderFields> slice = parseSliceOrder(unit.data, unit.size, *seq, pps);
    if (!slice) return std::nullopt;
    return order(*slice, *seq);
  }
  return std::nullopt;
}

// Computes the count of both fields and returns the picture's own. Type 0 extends the coded low
// bits, type 1 adds offsets from the SPS, and type 2 follows decode order.
PictureOrder PictureOrderCounter::order(const SliceOrderFields& slice, const SpsOrderFields& sps) {
  int64_t top = 0;
  int64_t bottom = 0;
  const int64_t maxFrameNum = int64_t{1} << sps.log2MaxFrameNum;
  int64_t frameNumOffset = 0;
  if (sps.pocType == 0) {
    if (slice.idr) prevPocMsb_ = prevPocLsb_ = 0;
    const int64_t maxLsb = int64_t{1} << sps.log2MaxPocLsb;
    const int64_t lsb = slice.pocLsb;
    int64_t msb = prevPocMsb_;
    // The low bits wrap, and a jump of half the range reveals it. With a range of 16, going from
    // 14 to 2 is a step of 12, so msb grows by 16 and the count is 18. The other branch undoes a
    // wrap for a picture shown before it.
    if (lsb < prevPocLsb_ && prevPocLsb_ - lsb >= maxLsb / 2) {
      msb += maxLsb;
    } else if (lsb > prevPocLsb_ && lsb - prevPocLsb_ > maxLsb / 2) {
      msb -= maxLsb;
    }
    top = msb + lsb;
    bottom = slice.fieldPic ? top : top + slice.deltaPocBottom;
    // Only reference pictures move the base; a decoder does the same, as other pictures may be
    // missing from a stream.
    if (slice.nalRefIdc != 0) {
      prevPocMsb_ = msb;
      prevPocLsb_ = lsb;
    }
  } else {
    if (!slice.idr) {
      // frame_num wraps too: with a range of 16, 15 followed by 0 raises the offset by 16. An IDR
      // picture starts again from 0.
      frameNumOffset = prevFrameNumOffset_ + (prevFrameNum_ > slice.frameNum ? maxFrameNum : 0);
    }
    if (sps.pocType == 1) {
      const int64_t cycleLength = static_cast<int64_t>(sps.offsetForRefFrame.size());
      int64_t absFrameNum = cycleLength != 0 ? frameNumOffset + slice.frameNum : 0;
      // A non-reference picture counts from the reference frame before it, then gets its own
      // offset below.
      if (slice.nalRefIdc == 0 && absFrameNum > 0) --absFrameNum;
      int64_t expected = 0;
      if (absFrameNum > 0) {
        int64_t deltaPerCycle = 0;
        for (int32_t offset : sps.offsetForRefFrame) deltaPerCycle += offset;
        // With offsets {2, 4} and absFrameNum 5 there are 2 whole cycles and position 0, so
        // expected is 2 * 6 + 2 = 14.
        const int64_t cycles = (absFrameNum - 1) / cycleLength;
        const int64_t inCycle = (absFrameNum - 1) % cycleLength;
        expected = cycles * deltaPerCycle;
        for (int64_t i = 0; i <= inCycle; ++i) expected += sps.offsetForRefFrame[size_t(i)];
      }
      if (slice.nalRefIdc == 0) expected += sps.offsetForNonRefPic;
      if (!slice.fieldPic) {
        top = expected + slice.deltaPoc[0];
        bottom = top + sps.offsetForTopToBottomField + slice.deltaPoc[1];
      } else {
        top = expected + slice.deltaPoc[0];
        bottom = expected + sps.offsetForTopToBottomField + slice.deltaPoc[0];
      }
    } else {
      // frame_num 3 without an offset gives 6 for a reference picture and 5 for a non-reference
      // one.
      const int64_t count = 2 * (frameNumOffset + slice.frameNum);
      top = bottom = slice.idr ? 0 : (slice.nalRefIdc == 0 ? count - 1 : count);
    }
    // Unlike the type 0 base, this is kept for non-reference pictures as well.
    prevFrameNumOffset_ = frameNumOffset;
    prevFrameNum_ = slice.frameNum;
  }
  // A frame is ordered by its earlier field, a single field by its own count.
  const int64_t poc = !slice.fieldPic ? std::min(top, bottom) : (slice.bottomField ? bottom : top);
  if (!slice.memoryManagement5) return PictureOrder{slice.idr, poc};
  // MMCO 5: the picture counts as 0 from here on and the next one counts from it.
  if (sps.pocType == 0) {
    prevPocMsb_ = 0;
    // The base becomes the top field's count relative to the picture's: a frame with top 9 and
    // bottom 8 leaves 1, and a bottom field leaves 0.
    prevPocLsb_ =
        slice.fieldPic && slice.bottomField ? 0 : top - (slice.fieldPic ? top : std::min(top, bottom));
  }
  prevFrameNumOffset_ = 0;
  prevFrameNum_ = 0;
  // Flagged like an IDR picture, since counts before and after it cannot be compared.
  return PictureOrder{true, 0};
}

}  // namespace voxa::record
