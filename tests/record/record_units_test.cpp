// Annex-B splitting, SPS fields, sample durations, rotation minutes and file names.
#include <gtest/gtest.h>

#include <climits>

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
