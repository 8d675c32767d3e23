// Annex-B splitting, SPS fields, sample durations, rotation minutes and file names.
#include <gtest/gtest.h>

#include <climits>
#include <optional>

#include "h264_encoder.h"
#include "record/mp4_recording.h"
#include "record/nal_units.h"
#include "record/recording_files.h"
#include "recording_test_support.h"

namespace voxa::record {
namespace {

std::vector<std::vector<uint8_t>> unitBytes(const std::vector<uint8_t>& stream) {
  std::vector<NalUnit> units;
  splitNalUnits(stream.data(), stream.size(), units);
  std::vector<std::vector<uint8_t>> out;
  for (const NalUnit& u : units) out.emplace_back(u.data, u.data + u.size);
  return out;
}

TEST(SplitNalUnits, EveryLegalFormGivesTheSameUnits) {
  using Units = std::vector<std::vector<uint8_t>>;
  const Units expected = {{0x67, 0x42, 0x00, 0x1E}, {0x68, 0xCE}, {0x65, 0x88, 0x00, 0x03, 0x00, 0x01}};
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
  };
  const std::vector<Case> cases = {
      {"4-byte codes", {0,    0,    0, 1, 0x67, 0x42, 0x00, 0x1E, 0,    0,    0,    1,
                        0x68, 0xCE, 0, 0, 0,    1,    0x65, 0x88, 0x00, 0x03, 0x00, 0x01}},
      {"3-byte codes",
       {0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x00, 0x03, 0x00, 0x01}},
      {"mixed codes, trailing zeros, junk in front",
       {0xFF, 0x00, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0x00, 0,    0, 0, 1,
        0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x00, 0x03, 0x00, 0x01, 0, 0}},
      {"empty units skipped", {0,    0,    1, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0,    0,   1,
                               0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88, 0x00, 0x03, 0x00, 0x01}},
  };
  for (const Case& c : cases) EXPECT_EQ(unitBytes(c.stream), expected) << c.name;
  EXPECT_TRUE(unitBytes({0, 0, 0, 0, 0x65}).empty());
  EXPECT_EQ(unitBytes({0x65, 0x88, 0, 0, 1}), Units{});  // a start code at the very end carries nothing
}

TEST(ParseSps, SizeAndProfileOfRealEncoderStreams) {
  struct Case {
    int width, height;
    const char* preset;  // ultrafast: constrained baseline; medium: high profile with its own fields
    uint8_t profile;
  };
  for (const Case& c :
       {Case{320, 240, "ultrafast", 66}, Case{1920, 1080, "ultrafast", 66}, Case{176, 144, "medium", 100},
        Case{1280, 720, "medium", 100}, Case{634, 358, "medium", 100}}) {
    voxa::testing::H264Encoder encoder(c.width, c.height, false, 10, 30, c.preset);
    ASSERT_TRUE(encoder.ok()) << encoder.error();
    voxa::testing::RgbImage image{c.width, c.height,
                                  std::vector<uint8_t>(size_t(c.width) * c.height * 3, 90)};
    const std::vector<uint8_t> unit = encoder.encode(image, true);
    std::vector<NalUnit> units;
    splitNalUnits(unit.data(), unit.size(), units);
    const NalUnit* sps = nullptr;
    for (const NalUnit& u : units) {
      if (u.type() == NAL_SPS) sps = &u;
    }
    ASSERT_NE(sps, nullptr);
    const auto info = parseSps(sps->data, sps->size);
    ASSERT_TRUE(info.has_value()) << c.width << "x" << c.height;
    EXPECT_EQ(info->width, c.width);
    EXPECT_EQ(info->height, c.height);
    EXPECT_EQ(info->profileIdc, c.profile);
    EXPECT_EQ(info->profileIdc, sps->data[1]);
    EXPECT_EQ(info->constraintFlags, sps->data[2]);
    EXPECT_EQ(info->levelIdc, sps->data[3]);
    EXPECT_EQ(info->chromaFormatIdc, 1);
    // Cut short anywhere inside the size fields, the SPS is refused rather than misread.
    EXPECT_FALSE(parseSps(sps->data, 6).has_value());
  }
  const uint8_t pps[] = {0x68, 0xCE, 0x3C, 0x80};
  EXPECT_FALSE(parseSps(pps, sizeof pps).has_value());
}

// Writes the bits of a hand-made SPS: fixed fields and exp-Golomb codes.
class SpsWriter {
 public:
  SpsWriter() : bytes_{0x67} {}
  void bits(uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bit((value >> i) & 1);
  }
  void ue(uint32_t value) {
    const uint64_t code = uint64_t{value} + 1;
    int length = 0;
    while ((code >> length) > 1) ++length;
    bits(0, length);
    bits(code, length + 1);
  }
  void se(int64_t value) { ue(static_cast<uint32_t>(value > 0 ? 2 * value - 1 : -2 * value)); }
  // The stop bit and the padding to a whole byte.
  std::vector<uint8_t> finish() {
    bit(1);
    while (used_ != 0) bit(0);
    return bytes_;
  }

 private:
  void bit(uint64_t b) {
    if (used_ == 0) bytes_.push_back(0);
    bytes_.back() |= static_cast<uint8_t>(b << (7 - used_));
    used_ = (used_ + 1) % 8;
  }
  std::vector<uint8_t> bytes_;
  int used_ = 0;
};

// A high-profile SPS of 320x240 with the given bit depth field and, when asked, a scaling matrix
// whose first list starts with `firstDelta`.
std::vector<uint8_t> highProfileSps(uint32_t lumaDepthAbove8, std::optional<int64_t> firstDelta) {
  SpsWriter w;
  w.bits(100, 8);  // profile_idc: high
  w.bits(0, 8);
  w.bits(30, 8);
  w.ue(0);  // seq_parameter_set_id
  w.ue(1);  // chroma_format_idc 4:2:0
  w.ue(lumaDepthAbove8);
  w.ue(0);
  w.bits(0, 1);  // qpprime_y_zero_transform_bypass_flag
  w.bits(firstDelta ? 1 : 0, 1);
  if (firstDelta) {
    w.bits(1, 1);  // list 0 present: its first delta, then a zero that ends it
    w.se(*firstDelta);
    const int64_t next = ((8 + *firstDelta) % 256 + 256) % 256;
    int64_t toZero = (256 - next) % 256;
    if (toZero > 127) toZero -= 256;
    w.se(toZero);
    w.bits(0, 7);  // lists 1 to 7 absent
  }
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(2);  // pic_order_cnt_type
  w.ue(1);  // max_num_ref_frames
  w.bits(0, 1);
  w.ue(19);      // 20 macroblocks wide
  w.ue(14);      // 15 high
  w.bits(1, 1);  // frame_mbs_only_flag
  w.bits(1, 1);  // direct_8x8_inference_flag
  w.bits(0, 1);  // no cropping
  w.bits(0, 1);  // no VUI
  return w.finish();
}

// Values far outside their range (a fuzzer found them overflowing the arithmetic) make the SPS
// malformed, while the extremes of the range still parse.
TEST(ParseSps, FieldsOutsideTheirRangeAreRefused) {
  struct Case {
    const char* name;
    uint32_t lumaDepthAbove8;
    std::optional<int64_t> firstDelta;
    bool parses;
  };
  const Case cases[] = {
      {"plain", 0, std::nullopt, true},
      {"14-bit samples", 6, std::nullopt, true},
      {"15-bit samples", 7, std::nullopt, false},
      {"a bit depth near 2^31", 0x7FFFFFFF, std::nullopt, false},
      {"scaling deltas at both ends", 0, 127, true},
      {"scaling delta -128", 0, -128, true},
      {"scaling delta 128", 0, 128, false},
      {"a scaling delta near 2^31", 0, 0x7FFFFFF0, false},
      {"a scaling delta near -2^31", 0, -0x7FFFFFF0, false},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> sps = highProfileSps(c.lumaDepthAbove8, c.firstDelta);
    const auto info = parseSps(sps.data(), sps.size());
    EXPECT_EQ(info.has_value(), c.parses) << c.name;
    if (!info || !c.parses) continue;
    EXPECT_EQ(info->width, 320) << c.name;
    EXPECT_EQ(info->height, 240) << c.name;
    EXPECT_EQ(info->bitDepthLuma, 8 + static_cast<int>(c.lumaDepthAbove8)) << c.name;
  }
}

TEST(SampleDuration, GapRules) {
  struct Case {
    bool first;
    uint32_t previous, now, ticks;
  };
  const Case cases[] = {
      {true, 0, 5000, kInvalidDuration},      // first sample: the track's default
      {false, 1000, 1040, 4800},              // 40 ms
      {false, 1000, 1999, 999 * 120},         // just under a second
      {false, 1000, 2000, 8000},              // a second or more
      {false, 2000, 1000, 8000},              // backwards
      {false, 0xFFFFFFF0, 0x10, 0x20 * 120},  // the millisecond clock wrapped forwards
      {false, 1000, 1000, 1},                 // zero gap: one tick
      {false, 0, 35791395, 8000},             // a gap whose tick count wraps 32 bits stays "too long"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sampleDurationTicks(c.first, c.previous, c.now), c.ticks) << c.previous << " -> " << c.now;
  }
}

TEST(RotationMinutes, ReadLikeAtoi) {
  const std::pair<const char*, int> cases[] = {{"5", 5},
                                               {"  60", 60},
                                               {"+7x", 7},
                                               {"-3", -3},
                                               {"abc", 0},
                                               {"", 0},
                                               {"0", 0},
                                               {"61", 61},
                                               {"1 0", 1},
                                               {"99999999999", INT_MAX},
                                               {"-99999999999", INT_MIN}};
  for (const auto& [text, value] : cases) EXPECT_EQ(parseRotationMinutes(text), value) << '"' << text << '"';
}

TEST(RecordingFilePath, NameSuffixAndLimit) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 31;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 5;
  EXPECT_EQ(recordingFilePath("/rec", 2, t, 1), "/rec/Video2_20240131_235905.mp4");
  EXPECT_EQ(recordingFilePath("/rec/", 2, t, 1), "/rec/Video2_20240131_235905.mp4");
  EXPECT_EQ(recordingFilePath("/rec", 4, t, 2), "/rec/Video4_20240131_235905_2.mp4");
  const std::string exact = "/rec/Video1_20240131_235905.mp4";
  EXPECT_EQ(recordingFilePath("/rec", 1, t, 1, exact.size()), exact);
  EXPECT_FALSE(recordingFilePath("/rec", 1, t, 1, exact.size() - 1).has_value());
  EXPECT_FALSE(recordingFilePath(std::string(5000, 'a'), 1, t, 1).has_value());
}

TEST(RecordingFilePath, CreateNeverReplacesAndRefusesLongPaths) {
  testing::TempFolder folder;
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mday = 1;
  std::vector<std::string> paths;
  std::vector<std::unique_ptr<Mp4Writer>> writers;
  for (int i = 0; i < 3; ++i) {
    CreatedFile created = createRecordingFile(folder.path(), 3, t);
    ASSERT_NE(created.writer, nullptr) << created.error;
    paths.push_back(created.writer->path());
    writers.push_back(std::move(created.writer));
  }
  EXPECT_EQ(paths[0], folder.file("Video3_20240101_000000.mp4"));
  EXPECT_EQ(paths[1], folder.file("Video3_20240101_000000_2.mp4"));
  EXPECT_EQ(paths[2], folder.file("Video3_20240101_000000_3.mp4"));

  const CreatedFile tooLong = createRecordingFile(folder.path() + "/" + std::string(5000, 'd'), 3, t);
  EXPECT_EQ(tooLong.writer, nullptr);
  EXPECT_EQ(tooLong.error, "path too long");
  const CreatedFile missing = createRecordingFile(folder.file("gone"), 3, t);
  EXPECT_EQ(missing.writer, nullptr);
  EXPECT_NE(missing.error.find("No such file"), std::string::npos) << missing.error;
  writers.clear();  // closed without a track: nothing to play, so removed
  EXPECT_TRUE(folder.fileNames().empty());
}

}  // namespace
}  // namespace voxa::record
