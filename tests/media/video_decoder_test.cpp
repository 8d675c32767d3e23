#include "media/video_decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "h264_encoder.h"

namespace voxa::media {
namespace {

using testing::H264Encoder;
using testing::RgbImage;
using testing::withMediaHeader;

struct Rgb {
  uint8_t r, g, b;
};

constexpr Rgb kRed{200, 30, 30};
constexpr Rgb kGreen{30, 200, 30};
constexpr Rgb kBlue{30, 30, 200};
constexpr Rgb kWhite{220, 220, 220};

// Three horizontal bands with a fourth colour down the right quarter; the right edge shows
// whether every row of the converted picture is exactly width * 3 bytes long.
RgbImage bandImage(int width, int height, Rgb top = kRed, Rgb middle = kGreen, Rgb bottom = kBlue,
                   Rgb right = kWhite) {
  RgbImage image{width, height, std::vector<uint8_t>(static_cast<size_t>(width * height * 3))};
  for (int y = 0; y < height; ++y) {
    const Rgb band = y < height / 3 ? top : (y < 2 * height / 3 ? middle : bottom);
    for (int x = 0; x < width; ++x) {
      const Rgb c = x >= width * 3 / 4 ? right : band;
      image.set(x, y, c.r, c.g, c.b);
    }
  }
  return image;
}

// Compares the picture with the band image away from the colour edges, where compression and
// chroma subsampling blur; `tolerance` is per channel.
::testing::AssertionResult matchesBands(const Picture* picture, const RgbImage& expected,
                                        int tolerance = 10) {
  if (picture == nullptr) return ::testing::AssertionFailure() << "no picture";
  if (picture->width != expected.width || picture->height != expected.height) {
    return ::testing::AssertionFailure() << "size " << picture->width << "x" << picture->height;
  }
  if (picture->bgr.size() != static_cast<size_t>(picture->width * picture->height * 3)) {
    return ::testing::AssertionFailure() << "buffer of " << picture->bgr.size() << " bytes";
  }
  const int w = expected.width, h = expected.height;
  const int xs[] = {4, w / 3, w * 3 / 4 - 8, w * 3 / 4 + 8, w - 1};
  const int ys[] = {4, h / 6, h / 2, h * 5 / 6, h - 1};
  for (int y : ys) {
    for (int x : xs) {
      const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3;
      const uint8_t* want = &expected.rgb[at];
      const uint8_t* got = &picture->bgr[at];
      for (int c = 0; c < 3; ++c) {
        if (std::abs(int(got[2 - c]) - int(want[c])) > tolerance) {
          return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") BGR " << int(got[0]) << ","
                                               << int(got[1]) << "," << int(got[2]) << " wanted RGB "
                                               << int(want[0]) << "," << int(want[1]) << "," << int(want[2]);
        }
      }
    }
  }
  return ::testing::AssertionSuccess();
}

class VideoDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(decoder_.open()); }
  std::unique_ptr<Picture> decode(const std::vector<uint8_t>& accessUnit) {
    const std::vector<uint8_t> packet = withMediaHeader(accessUnit);
    return decoder_.decode(packet.data(), static_cast<int32_t>(packet.size()));
  }
  static std::vector<uint8_t> garbage(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<uint8_t>(random() | 0x80);  // never forms a start code
    return bytes;
  }

  VideoDecoder decoder_;
};

TEST_F(VideoDecoderTest, EveryAccessUnitGivesItsPictureInTheDrawnColours) {
  struct Size {
    int width, height;
  };
  // 174 * 3 = 522 bytes per row: not a multiple of 4, so any row padding would show. 100 pixels
  // end in a part-filled group of 16, which the converter's fast path once left unconverted.
  for (const Size size : {Size{160, 96}, Size{174, 98}, Size{64, 48}, Size{100, 64}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    VideoDecoder decoder;
    ASSERT_TRUE(decoder.open());
    H264Encoder encoder(size.width, size.height);
    ASSERT_TRUE(encoder.ok()) << encoder.error();
    const RgbImage image = bandImage(size.width, size.height);
    for (int i = 0; i < 5; ++i) {
      const auto packet = withMediaHeader(encoder.encode(image));
      auto picture = decoder.decode(packet.data(), static_cast<int32_t>(packet.size()));
      EXPECT_TRUE(matchesBands(picture.get(), image)) << "frame " << i;
    }
  }
}

TEST_F(VideoDecoderTest, FullRangeStreamKeepsItsFullRangeLevels) {
  // Dark and light greys land far off (crushed to black, clipped to white) when full-range
  // samples are converted as limited-range ones.
  H264Encoder encoder(160, 96, /*fullRange=*/true);
  ASSERT_TRUE(encoder.ok()) << encoder.error();
  const RgbImage image = bandImage(160, 96, {12, 12, 12}, {244, 244, 244}, kRed, {128, 128, 128});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(matchesBands(decode(encoder.encode(image)).get(), image, 6)) << i;
}

TEST_F(VideoDecoderTest, ScaledToItsPlaceInTheDrawnColoursAndLevels) {
  // Places of odd height (the fast converter wants an even one), widths that end in a part-filled
  // group of pixels, smaller and larger than the picture, in both ranges.
  struct Case {
    bool fullRange;
    int width, height;
  };
  for (const Case c : {Case{false, 120, 71}, Case{false, 53, 30}, Case{false, 533, 302}, Case{true, 100, 59},
                       Case{true, 240, 144}}) {
    SCOPED_TRACE(std::string(c.fullRange ? "full" : "limited") + " range to " + std::to_string(c.width) +
                 "x" + std::to_string(c.height));
    VideoDecoder decoder;
    ASSERT_TRUE(decoder.open());
    H264Encoder encoder(160, 96, c.fullRange);
    ASSERT_TRUE(encoder.ok()) << encoder.error();
    const Rgb dark{12, 12, 12}, light{244, 244, 244}, grey{128, 128, 128};
    const auto bands = [&](int w, int h) {
      return c.fullRange ? bandImage(w, h, dark, light, kRed, grey) : bandImage(w, h);
    };
    for (int i = 0; i < 2; ++i) {
      const auto packet = withMediaHeader(encoder.encode(bands(160, 96)));
      ASSERT_TRUE(decoder.decodeFrame(packet.data(), static_cast<int32_t>(packet.size())));
      EXPECT_TRUE(matchesBands(decoder.convert(c.width, c.height).get(), bands(c.width, c.height)))
          << "frame " << i;
    }
  }
}

TEST_F(VideoDecoderTest, GarbageGivesNoPictureAndTheNextKeyFrameDecodes) {
  H264Encoder encoder(160, 96, false, /*keyInterval=*/4);
  ASSERT_TRUE(encoder.ok()) << encoder.error();
  const RgbImage image = bandImage(160, 96);

  EXPECT_EQ(decode(garbage(3000, 1)), nullptr);  // before any parameter set
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(matchesBands(decode(encoder.encode(image)).get(), image)) << i;

  EXPECT_EQ(decode(garbage(5000, 2)), nullptr);  // in the middle of the stream
  EXPECT_EQ(decode(garbage(7, 3)), nullptr);
  std::unique_ptr<Picture> afterKey;
  for (int i = 0; i < 4; ++i) {
    const auto accessUnit = encoder.encode(image);
    auto picture = decode(accessUnit);
    if (testing::isKeyFrame(accessUnit)) afterKey = std::move(picture);
  }
  EXPECT_TRUE(matchesBands(afterKey.get(), image));
}

TEST_F(VideoDecoderTest, TruncatedAccessUnitsDoNotStopTheStream) {
  H264Encoder encoder(160, 96, false, /*keyInterval=*/1);
  ASSERT_TRUE(encoder.ok()) << encoder.error();
  const RgbImage image = bandImage(160, 96);
  ASSERT_TRUE(matchesBands(decode(encoder.encode(image)).get(), image));
  const std::vector<uint8_t> whole = encoder.encode(image);
  for (size_t keep : {size_t{1}, size_t{5}, size_t{30}, whole.size() / 2, whole.size() - 1}) {
    SCOPED_TRACE("kept " + std::to_string(keep) + " of " + std::to_string(whole.size()));
    decode(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep)));
    EXPECT_TRUE(matchesBands(decode(encoder.encode(image)).get(), image));
  }
}

TEST_F(VideoDecoderTest, SizeChangesMidStreamAreFollowed) {
  H264Encoder small(160, 96), large(320, 192), wide(176, 64);
  ASSERT_TRUE(small.ok() && large.ok() && wide.ok());
  const RgbImage smallImage = bandImage(160, 96);
  const RgbImage largeImage = bandImage(320, 192, kBlue, kRed, kGreen);
  const RgbImage wideImage = bandImage(176, 64, kGreen, kBlue, kRed);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(matchesBands(decode(small.encode(smallImage)).get(), smallImage));
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(matchesBands(decode(large.encode(largeImage)).get(), largeImage));
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(matchesBands(decode(wide.encode(wideImage)).get(), wideImage));
  EXPECT_TRUE(matchesBands(decode(small.encode(smallImage, /*forceKeyFrame=*/true)).get(), smallImage));
}

// Splits an Annex B access unit before each start code.
std::vector<std::vector<uint8_t>> nalUnitsOf(const std::vector<uint8_t>& accessUnit) {
  std::vector<std::vector<uint8_t>> units;
  const auto at = [&](size_t i) { return accessUnit.begin() + static_cast<std::ptrdiff_t>(i); };
  size_t begin = 0;
  for (size_t i = 0; i + 2 < accessUnit.size(); ++i) {
    if (accessUnit[i] != 0 || accessUnit[i + 1] != 0 || accessUnit[i + 2] != 1) continue;
    const size_t start = (i > 0 && accessUnit[i - 1] == 0) ? i - 1 : i;  // 4-byte start code
    if (start > begin) units.emplace_back(at(begin), at(start));
    begin = start;
    i += 2;
  }
  units.emplace_back(at(begin), accessUnit.end());
  return units;
}

TEST_F(VideoDecoderTest, ParameterSetsInPacketsOfTheirOwnGiveNoPictureUntilTheSlice) {
  // Some cameras send SPS, PPS and the key slice as separate packets.
  H264Encoder encoder(160, 96);
  ASSERT_TRUE(encoder.ok());
  const RgbImage image = bandImage(160, 96);
  const std::vector<std::vector<uint8_t>> units = nalUnitsOf(encoder.encode(image));
  ASSERT_GE(units.size(), 3u);  // SPS, PPS, (SEI,) IDR slice
  for (size_t i = 0; i + 1 < units.size(); ++i) EXPECT_EQ(decode(units[i]), nullptr) << "unit " << i;
  EXPECT_TRUE(matchesBands(decode(units.back()).get(), image));
  EXPECT_TRUE(matchesBands(decode(encoder.encode(image)).get(), image));
}

TEST_F(VideoDecoderTest, TheSixteenHeaderBytesAreSkipped) {
  H264Encoder encoder(160, 96);
  ASSERT_TRUE(encoder.ok());
  const RgbImage image = bandImage(160, 96);
  const std::vector<uint8_t> key = encoder.encode(image);
  ASSERT_TRUE(testing::isKeyFrame(key));
  // Handed without its header, the access unit loses its first 16 bytes, the start of its
  // sequence parameter set, so it cannot decode.
  EXPECT_EQ(decoder_.decode(key.data(), static_cast<int32_t>(key.size())), nullptr);
  // Header bytes that look like H.264 are not read either.
  std::vector<uint8_t> packet = withMediaHeader(key, 0x00);
  packet[3] = 0x01;
  packet[4] = 0x65;
  EXPECT_TRUE(matchesBands(decoder_.decode(packet.data(), static_cast<int32_t>(packet.size())).get(), image));
}

TEST(VideoDecoder, UnusableInputOrStateGivesNoPicture) {
  H264Encoder encoder(64, 48);
  ASSERT_TRUE(encoder.ok());
  const RgbImage image = bandImage(64, 48);
  const std::vector<uint8_t> packet = withMediaHeader(encoder.encode(image));
  const auto size = static_cast<int32_t>(packet.size());

  VideoDecoder decoder;
  EXPECT_EQ(decoder.decode(packet.data(), size), nullptr);  // never opened
  ASSERT_TRUE(decoder.open());
  struct Case {
    const uint8_t* bytes;
    int32_t size;
  };
  for (const Case& c :
       {Case{nullptr, size}, Case{packet.data(), 0}, Case{packet.data(), -5}, Case{packet.data(), 16}}) {
    EXPECT_EQ(decoder.decode(c.bytes, c.size), nullptr) << c.size;
  }
  EXPECT_TRUE(matchesBands(decoder.decode(packet.data(), size).get(), image));
  decoder.close();
  EXPECT_EQ(decoder.decode(packet.data(), size), nullptr);
  ASSERT_TRUE(decoder.open());
  ASSERT_TRUE(decoder.open());  // reopening starts afresh
  EXPECT_TRUE(matchesBands(decoder.decode(packet.data(), size).get(), image));
}

}  // namespace
}  // namespace voxa::media
