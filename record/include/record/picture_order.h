// The display order of H.264 pictures that arrive in decode order: each picture's order count,
// worked out from its slice header and the parameter sets it refers to, and the reorder bound a
// stream declares or implies. Pure parsing and arithmetic; every parser stays inside its input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "record/nal_units.h"

namespace voxa::record {

// What the picture order needs of a sequence parameter set.
struct SpsOrderFields {
  uint32_t id = 0;
  uint8_t profileIdc = 0;
  uint8_t levelIdc = 0;
  bool constraintSet3 = false;
  int chromaArrayType = 1;
  bool separateColourPlanes = false;
  int log2MaxFrameNum = 4;
  uint32_t pocType = 0;
  int log2MaxPocLsb = 4;                   // type 0
  bool deltaPicOrderAlwaysZero = false;    // type 1
  int32_t offsetForNonRefPic = 0;          // type 1
  int32_t offsetForTopToBottomField = 0;   // type 1
  std::vector<int32_t> offsetForRefFrame;  // type 1, one per frame of the cycle
  bool frameMbsOnly = true;
  uint32_t widthInMbs = 0;
  uint32_t heightInMapUnits = 0;
  // From the VUI's bitstream restriction, when present: pictures that may precede any picture in
  // decode order and follow it in display order.
  std::optional<uint32_t> maxNumReorderFrames;
};

// What the picture order needs of a picture parameter set.
struct PpsOrderFields {
  uint32_t id = 0;
  uint32_t spsId = 0;
  bool bottomFieldPicOrderInFramePresent = false;
  bool redundantPicCntPresent = false;
  uint32_t numRefIdxL0DefaultActive = 1;
  uint32_t numRefIdxL1DefaultActive = 1;
  bool weightedPred = false;
  uint32_t weightedBipredIdc = 0;
};

// The order fields of a slice header.
struct SliceOrderFields {
  uint8_t nalRefIdc = 0;
  bool idr = false;
  uint32_t sliceType = 0;  // 0 P, 1 B, 2 I, 3 SP, 4 SI
  uint32_t frameNum = 0;
  bool fieldPic = false;
  bool bottomField = false;
  uint32_t pocLsb = 0;
  int32_t deltaPocBottom = 0;
  std::array<int32_t, 2> deltaPoc = {0, 0};
  bool memoryManagement5 = false;  // the picture ends the order count sequence (MMCO 5)
};

// Any thread: the fields of one SPS / PPS NAL unit (header byte included); nothing when the unit
// is of another type, cut short or out of range.
std::optional<SpsOrderFields> parseSpsOrder(const uint8_t* nal, size_t size);
std::optional<PpsOrderFields> parsePpsOrder(const uint8_t* nal, size_t size);
// Any thread: the id of the PPS a slice NAL unit refers to; nothing when unreadable.
std::optional<uint32_t> slicePpsId(const uint8_t* nal, size_t size);
// Any thread: the order fields of a slice NAL unit that refers to `pps` of `sps`; nothing when the
// unit is not a slice or is cut short before its order fields. A header cut short after them reads
// as without MMCO 5.
std::optional<SliceOrderFields> parseSliceOrder(const uint8_t* nal, size_t size, const SpsOrderFields& sps,
                                                const PpsOrderFields& pps);

// Any thread: how many pictures a decoder may hold back for reordering: the declared bound, 0 when
// the order count type rules out reordering, else the largest picture buffer the level allows.
uint32_t reorderBound(const SpsOrderFields& sps);

// A picture's place in display order: `poc` counts within a sequence of pictures that begins at an
// IDR picture or after a picture with MMCO 5; every picture of a later sequence follows every
// picture of an earlier one.
struct PictureOrder {
  bool startsSequence = false;
  int64_t poc = 0;
};

// Follows one stream's order counts across its pictures (the state the count types carry from one
// picture to the next).
class PictureOrderCounter {
 public:
  // Owner thread: learns the parameter sets among `units` (one access unit, in stream order) and
  // returns the order of its picture; nothing when it holds no slice or its slice refers to unknown
  // or unreadable parameter sets.
  std::optional<PictureOrder> accessUnit(const std::vector<NalUnit>& units);
  // Owner thread: a parameter set seen in the stream (others are ignored).
  void learn(const NalUnit& unit);
  // Owner thread: the SPS with `id`, when one was learnt.
  const SpsOrderFields* sps(uint32_t id) const;

  // Owner thread: the order of a picture given the fields of its first slice and its SPS, advancing
  // the carried state.
  PictureOrder order(const SliceOrderFields& slice, const SpsOrderFields& sps);

 private:
  // All fields belong to the owner thread.
  std::array<std::optional<SpsOrderFields>, 32> spsById_;
  std::array<std::optional<PpsOrderFields>, 256> ppsById_;
  int64_t prevPocMsb_ = 0;  // type 0: of the previous reference picture
  int64_t prevPocLsb_ = 0;
  int64_t prevFrameNumOffset_ = 0;  // types 1 and 2: of the previous picture
  uint32_t prevFrameNum_ = 0;
};

}  // namespace voxa::record
