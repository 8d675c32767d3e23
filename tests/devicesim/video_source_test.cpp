// Live encoding of the scene and looping of a file, checked by decoding with libavcodec.
#include "devicesim/video_source.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "h264_decode.h"

namespace voxa::devicesim {
namespace {

using namespace device;

using testing::H264Decoder;

constexpr Resolution kSize{320, 240};

std::vector<uint8_t> nalTypes(const VideoFrame& frame) {
  std::vector<uint8_t> types;
  for (const NalSpan& nal : splitNalUnits(frame.accessUnit.data(), frame.accessUnit.size()))
    types.push_back(nal.type());
  return types;
}

// Counts start codes by their length: every 00 00 01 either has a zero in front (4 bytes) or not.
std::pair<int, int> startCodeLengths(const std::vector<uint8_t>& bytes) {
  int shortCodes = 0, longCodes = 0;
  for (size_t i = 0; i + 3 <= bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1)
      (i > 0 && bytes[i - 1] == 0 ? longCodes : shortCodes)++;
  }
  return {shortCodes, longCodes};
}

std::unique_ptr<VideoSource> sceneSource(const AccessUnitLayout& layout = {}, int slices = 1,
                                         int keyInterval = 10) {
  std::string error;
  auto source = makeSceneSource(EncoderSettings{kSize, 25, keyInterval, slices}, layout, &error);
  EXPECT_NE(source, nullptr) << error;
  return source;
}

TEST(SceneSourceTest, KeyFramesAreSpsPpsIdrAndTheStreamDecodesAtTheConfiguredSize) {
  auto source = sceneSource();
  ASSERT_NE(source, nullptr);
  H264Decoder decoder;
  ViewPosition view{100, 60};
  for (int i = 0; i < 12; ++i) {
    VideoFrame frame;
    ASSERT_TRUE(source->next(FrameContext{view, static_cast<uint64_t>(i), 0}, i == 0, &frame));
    const bool expectKey = i % 10 == 0;
    EXPECT_EQ(frame.key, expectKey) << "frame " << i;
    EXPECT_EQ(nalTypes(frame), (expectKey ? std::vector<uint8_t>{7, 8, 5} : std::vector<uint8_t>{1}))
        << "frame " << i;
    ASSERT_GE(frame.accessUnit.size(), 5u);
    EXPECT_EQ(std::vector<uint8_t>(frame.accessUnit.begin(), frame.accessUnit.begin() + 4),
              (std::vector<uint8_t>{0, 0, 0, 1}));
    EXPECT_EQ(startCodeLengths(frame.accessUnit).first, 0) << "only 4-byte start codes";
    const auto picture = decoder.decode(frame.accessUnit.data(), frame.accessUnit.size());
    ASSERT_TRUE(picture.has_value()) << "frame " << i;
    EXPECT_EQ(picture->width, kSize.width);
    EXPECT_EQ(picture->height, kSize.height);
    // The middle of the picture shows the canvas at the view's middle.
    const auto [u, v] = testing::meanChroma(*picture, kSize.width / 2, kSize.height / 2);
    const auto expected =
        Scene::chromaAt(source->canvas(), view.x + kSize.width / 2, view.y + kSize.height / 2);
    EXPECT_NEAR(u, expected[0], 6);
    EXPECT_NEAR(v, expected[1], 6);
  }
}

TEST(SceneSourceTest, ForcedKeyFrameMidStream) {
  auto source = sceneSource({}, 1, 250);
  ASSERT_NE(source, nullptr);
  std::vector<bool> keys;
  for (int i = 0; i < 6; ++i) {
    VideoFrame frame;
    ASSERT_TRUE(source->next(FrameContext{{0, 0}, static_cast<uint64_t>(i), 0}, i == 4, &frame));
    keys.push_back(frame.key);
  }
  EXPECT_EQ(keys, (std::vector<bool>{true, false, false, false, true, false}));
}

struct LayoutCase {
  const char* name;
  AccessUnitLayout layout;
  int slices;
  std::vector<uint8_t> keyTypes;
  std::vector<uint8_t> otherTypes;
  bool shortCodes;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class LayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTest, FaultLayoutsStillDecode) {
  const LayoutCase& c = GetParam();
  auto source = sceneSource(c.layout, c.slices);
  ASSERT_NE(source, nullptr);
  H264Decoder decoder;
  for (int i = 0; i < 3; ++i) {
    VideoFrame frame;
    ASSERT_TRUE(source->next(FrameContext{{0, 0}, static_cast<uint64_t>(i), 0}, false, &frame));
    EXPECT_EQ(nalTypes(frame), i == 0 ? c.keyTypes : c.otherTypes) << "frame " << i;
    const auto [shortCodes, longCodes] = startCodeLengths(frame.accessUnit);
    EXPECT_EQ(shortCodes > 0, c.shortCodes);
    EXPECT_EQ(longCodes > 0, !c.shortCodes);
    const auto picture = decoder.decode(frame.accessUnit.data(), frame.accessUnit.size());
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->width, kSize.width);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LayoutTest,
    ::testing::Values(LayoutCase{"short_start_codes", {3, false}, 1, {7, 8, 5}, {1}, true},
                      LayoutCase{"sei_and_aud", {4, true}, 1, {9, 7, 8, 6, 5}, {9, 6, 1}, false},
                      LayoutCase{"three_slices", {4, false}, 3, {7, 8, 5, 5, 5}, {1, 1, 1}, false}),
    [](const auto& info) { return std::string(info.param.name); });

class FileSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("devicesim_file_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(FileSourceTest, LoopsAFileMadeByFfmpeg) {
  // 12 pictures, a key frame every 5, access unit delimiters and x264's SEI: the source must cut
  // access units correctly and send them in the device's layout.
  const auto path = dir_ / "clip.h264";
  const std::string command =
      "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 12 "
      "-c:v libx264 -bf 0 -g 5 -x264-params aud=1 -f h264 '" +
      path.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::string error;
  auto source = makeFileSource(path.string(), kSize, AccessUnitLayout{}, &error);
  ASSERT_NE(source, nullptr) << error;
  H264Decoder decoder;
  std::vector<bool> keys;
  int pictures = 0;
  for (int i = 0; i < 24; ++i) {
    VideoFrame frame;
    ASSERT_TRUE(source->next(FrameContext{}, false, &frame));
    keys.push_back(frame.key);
    EXPECT_EQ(nalTypes(frame), (frame.key ? std::vector<uint8_t>{7, 8, 5} : std::vector<uint8_t>{1})) << i;
    if (decoder.decode(frame.accessUnit.data(), frame.accessUnit.size())) ++pictures;
  }
  std::vector<bool> expected;
  for (int i = 0; i < 24; ++i) expected.push_back(i % 12 % 5 == 0);
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(pictures, 24);
}

TEST_F(FileSourceTest, RefusesAFileWithoutKeyFrame) {
  const auto path = dir_ / "junk.h264";
  std::ofstream(path, std::ios::binary) << std::string("\0\0\0\x01\x41\x9a\x00\x01", 8);
  std::string error;
  EXPECT_EQ(makeFileSource(path.string(), kSize, AccessUnitLayout{}, &error), nullptr);
  EXPECT_NE(error.find("no H.264 key frame"), std::string::npos) << error;
  EXPECT_EQ(makeFileSource((dir_ / "missing.h264").string(), kSize, AccessUnitLayout{}, &error), nullptr);
}

}  // namespace
}  // namespace voxa::devicesim
