// Splitting Annex-B streams and building the access units the device sends.
#include "device/annexb.h"

#include <gtest/gtest.h>

namespace voxa::device {
namespace {

// Feeds hand-written byte streams through splitNalUnits, groupAccessUnits and buildAccessUnit, and
// this helper reduces the resulting units to their NAL types for comparison. The type is the low
// five bits of the first byte, so 0x67 gives 7 and 0x41 gives 1. Grouping and building both take
// the spans that splitting returns, and those are checked against streams that stay alive
// throughout the test.
std::vector<uint8_t> types(const std::vector<NalSpan>& nals) {
  std::vector<uint8_t> out;
  for (const auto& nal : nals) out.push_back(nal.type());
  return out;
}

TEST(AnnexBTest, SplitsOnBothStartCodeFormsAndTrimsTrailingZeros) {
  const std::vector<uint8_t> stream = {0xFF, 0, 0, 0, 1, 0x67, 1, 2,    0, 0, 1,
                                       0x68, 3, 0, 0, 0, 0,    1, 0x65, 4, 0, 0};
  const auto nals = splitNalUnits(stream.data(), stream.size());
  ASSERT_EQ(nals.size(), 3u);
  EXPECT_EQ(types(nals), (std::vector<uint8_t>{7, 8, 5}));
  EXPECT_EQ(nals[0].size, 3u);  // 67 01 02
  EXPECT_EQ(nals[1].size, 2u);  // 68 03, the zeros belong to the next start code
  EXPECT_EQ(nals[2].size, 2u);  // 65 04, trailing zeros dropped
  // The first three bytes are FF 00 00, which hold no complete start code, so there is no unit.
  EXPECT_TRUE(splitNalUnits(stream.data(), 3).empty());
}

TEST(AnnexBTest, GroupsAccessUnitsAtPictureStarts) {
  // SPS PPS IDR(first_mb 0) IDR(first_mb > 0) | P(first_mb 0) | AUD P(first_mb 0)
  const std::vector<uint8_t> stream = {0,    0,    0,    1, 0x67, 0x42, 0,    0,   1, 0x68, 0xCE, 0,    0, 1,
                                       0x65, 0x88, 0,    0, 1,    0x65, 0x40, 0,   0, 1,    0x41, 0x9A, 0, 0,
                                       1,    0x09, 0xF0, 0, 0,    1,    0x41, 0x9A};
  // The byte after the NAL header decides: 0x88 starts with a 1 bit, so first_mb is 0, while 0x40
  // starts with 010, so first_mb is 1 and the slice stays in the current picture.
  const auto units = groupAccessUnits(splitNalUnits(stream.data(), stream.size()));
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(types(units[0]), (std::vector<uint8_t>{7, 8, 5, 5}));
  EXPECT_EQ(types(units[1]), (std::vector<uint8_t>{1}));
  EXPECT_EQ(types(units[2]), (std::vector<uint8_t>{9, 1}));
}

TEST(AnnexBTest, BuildsKeyFramesAsSpsPpsIdrWithFourByteCodes) {
  // Input order and extra units as an encoder may give them: SEI first, PPS before SPS.
  const std::vector<uint8_t> stream = {0, 0, 1, 0x06, 5,    1, 0x80, 0, 0,    1,    0x68, 0xCE,
                                       0, 0, 1, 0x67, 0x42, 0, 0,    1, 0x65, 0x88, 0x84};
  // Starts as the opposite of the expected result, so the call has to set it.
  bool key = false;
  const auto unit = buildAccessUnit(splitNalUnits(stream.data(), stream.size()), AccessUnitLayout{}, &key);
  EXPECT_TRUE(key);
  EXPECT_EQ(unit, (std::vector<uint8_t>{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65,
                                        0x88, 0x84}));
}

TEST(AnnexBTest, NonKeyFramesAreTheSlicesAlone) {
  const std::vector<uint8_t> stream = {0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x41, 0x9A, 0x11};
  // Starts true so that the call must clear it. The layout used here asks for three-byte start
  // codes, and the access unit delimiter is left out.
  bool key = true;
  const auto unit =
      buildAccessUnit(splitNalUnits(stream.data(), stream.size()), AccessUnitLayout{3, false}, &key);
  EXPECT_FALSE(key);
  EXPECT_EQ(unit, (std::vector<uint8_t>{0, 0, 1, 0x41, 0x9A, 0x11}));
}

}  // namespace
}  // namespace voxa::device
