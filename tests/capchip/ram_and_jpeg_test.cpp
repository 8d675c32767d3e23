// Reading the chip's RAM, locating the image in it and writing it as a JPEG file.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "jpeg_header.h"
#include "tolucap_fixture.h"

namespace tolutest {
namespace {

// Exercises the library's RAM grab and JPEG write against a scripted driver whose RAM the tests
// lay out themselves. A test builds a RamImage, hands it to the driver with loadRam, calls
// TOLU_GrabRAM or TOLU_Snap, and then checks the logged control codes or the bytes writeJpeg put
// on disk. The order matters: a write works from the image that an earlier grab located, and it
// fails when there was none. The parameterised suites vary how many chunks arrive, which images
// cannot be written, and what a failed grab does to an image found before it.
constexpr uint32_t kReadFirst = 0x223000;
constexpr uint32_t kReadNext = 0x223038;
constexpr uint32_t kReadEnd = 0x22303C;
constexpr uint32_t kVendorCommand = 0x223054;
constexpr size_t kOneMiB = 1048576;

std::vector<uint32_t> codes(const std::vector<tolu::LoggedRequest>& requests) {
  std::vector<uint32_t> out;
  for (const auto& r : requests) out.push_back(r.code);
  return out;
}

class RamTest : public TolucapTest {
 protected:
  void SetUp() override {
    TolucapTest::SetUp();
    openChip();
  }
  // A complete image of size bytes at markerOffset; returns its bytes.
  std::vector<uint8_t> loadCompleteImage(size_t markerOffset, uint32_t size, uint8_t seed) {
    RamImage ram;
    // Kind byte 2 marks the images that the tests expect back unchanged. The data begins 256 bytes
    // after the marker, so markerOffset 7 puts it at 263.
    const size_t data = ram.placeImage(markerOffset, 2, size);
    ram.fill(data, size, seed);
    loadRam(ram);
    return ram.slice(data, size);
  }
};

TEST_F(RamTest, ReadsFourChunksWithTheRequestsOfTheChip) {
  RamImage ram;
  ram.placeImage(0, 2, 100);
  loadRam(ram);

  ASSERT_TRUE(TOLU_GrabRAM());

  const auto& sent = driver().requests();
  // One first request and three next requests fetch the four chunks, and an end request closes the
  // read.
  EXPECT_EQ(codes(sent), (std::vector<uint32_t>{kReadFirst, kReadNext, kReadNext, kReadNext, kReadEnd}));
  EXPECT_EQ(sent[0].input,
            (std::vector<uint8_t>{0x51, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x04, 0x00}));
  // Four chunks of 262144 bytes make 1048576, the 1 MiB that bounds the images tested below.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(sent[i].outputCapacity, 262144u) << i;
  for (size_t i = 1; i < 5; ++i) EXPECT_TRUE(sent[i].input.empty()) << i;
  EXPECT_EQ(sent[4].outputCapacity, 0u);
}

struct ShortReadCase {
  size_t chunksDelivered;
  // With no chunk delivered the first request itself fails and no end request follows. Once one
  // chunk has arrived, the failing next request is still followed by the end request.
  std::vector<uint32_t> expectedCodes;
};

void PrintTo(const ShortReadCase& c, std::ostream* os) { *os << c.chunksDelivered << " chunks"; }

class ShortRamReadTest : public RamTest, public ::testing::WithParamInterface<ShortReadCase> {};

TEST_P(ShortRamReadTest, FewerThanFourChunksFail) {
  RamImage ram;
  ram.placeImage(0, 2, 100);
  loadRam(ram, GetParam().chunksDelivered);

  EXPECT_FALSE(TOLU_GrabRAM());
  EXPECT_EQ(codes(driver().requests()), GetParam().expectedCodes);
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, ShortRamReadTest,
    ::testing::Values(ShortReadCase{0, {kReadFirst}}, ShortReadCase{1, {kReadFirst, kReadNext, kReadEnd}},
                      ShortReadCase{2, {kReadFirst, kReadNext, kReadNext, kReadEnd}},
                      ShortReadCase{3, {kReadFirst, kReadNext, kReadNext, kReadNext, kReadEnd}}),
    [](const auto& info) { return std::to_string(info.param.chunksDelivered); });

TEST_F(RamTest, RejectedNextChunkFails) {
  loadCompleteImage(0, 100, 1);
  // The RAM is complete here, so the grab fails on the refused request and not on missing data.
  // Since the first chunk was read, the end request must still go out.
  driver().setAnswer(kReadNext, tolu::ScriptedAnswer::refused());

  EXPECT_FALSE(TOLU_GrabRAM());
  EXPECT_EQ(codes(driver().requests()), (std::vector<uint32_t>{kReadFirst, kReadNext, kReadEnd}));
}

TEST_F(RamTest, HighestMarkerUpToOffset512Wins) {
  RamImage ram;
  // This image is filled before the second one is placed. Its data spans 256 to 555, so filling it
  // later would overwrite the marker at 512.
  ram.fill(ram.placeImage(0, 2, 300), 300, 0x10);
  const size_t data = ram.placeImage(512, 2, 200);
  ram.fill(data, 200, 0x80);
  loadRam(ram);
  const std::string name = file("snap.jpg");

  ASSERT_TRUE(TOLU_GrabRAM());
  ASSERT_TRUE(writeJpeg(name));
  // The two images differ in size and seed, so a match proves that the marker at 512 was chosen
  // over the one at 0.
  EXPECT_EQ(readFile(name), ram.slice(data, 200));
}

TEST_F(RamTest, MarkerAbove512IsNotSearched) {
  RamImage ram;
  // One byte past the last offset searched. No other marker is present, so the grab fails although
  // all four chunks arrive.
  ram.placeImage(513, 2, 100);
  loadRam(ram);

  EXPECT_FALSE(TOLU_GrabRAM());
}

TEST_F(RamTest, HeaderlessImageGetsTheHeaderBlockAndLosesItsLeadIn) {
  const uint32_t size = 5000;
  RamImage ram;
  const size_t data = ram.placeImage(40, 1, size);
  ram.fill(data, size, 0x33);
  loadRam(ram);
  const std::string name = file("kind1.jpg");

  ASSERT_TRUE(TOLU_GrabRAM());
  ASSERT_TRUE(writeJpeg(name));

  const auto written = readFile(name);
  // The 623-byte header block replaces the first 16 bytes of the data: 623 + 5000 - 16 = 5607
  // bytes.
  ASSERT_EQ(written.size(), 623u + size - 16u);
  const auto& header = tolu::jpegHeaderBlock();
  EXPECT_TRUE(std::equal(header.begin(), header.end(), written.begin()));
  EXPECT_EQ(std::vector<uint8_t>(written.begin() + 623, written.end()), ram.slice(data + 16, size - 16));
}

TEST_F(RamTest, CompleteImageIsWrittenAsIsEachTimeAsked) {
  const auto image = loadCompleteImage(7, 4321, 0x42);
  const std::string first = file("a.jpg");
  const std::string second = file("b.jpg");

  ASSERT_TRUE(TOLU_GrabRAM());
  ASSERT_TRUE(writeJpeg(first));
  // The second write has no new grab before it, so the first must leave both the RAM copy and the
  // located layout intact.
  ASSERT_TRUE(writeJpeg(second));
  EXPECT_EQ(readFile(first), image);
  EXPECT_EQ(readFile(second), image);
}

TEST_F(RamTest, ExistingFileIsReplaced) {
  const auto image = loadCompleteImage(0, 64, 0x42);
  const std::string name = file("old.jpg");
  if (std::FILE* f = std::fopen(name.c_str(), "wb")) {
    // The old file is longer than the 64-byte image, so a write that failed to truncate it would
    // leave 936 stale bytes behind.
    std::vector<uint8_t> longer(1000, 0xEE);
    std::fwrite(longer.data(), 1, longer.size(), f);
    std::fclose(f);
  }

  ASSERT_TRUE(TOLU_GrabRAM());
  ASSERT_TRUE(writeJpeg(name));
  EXPECT_EQ(readFile(name), image);
}

TEST_F(RamTest, SnapSendsTheSnapshotCommandThenReadsRam) {
  const auto image = loadCompleteImage(0, 256, 0x01);
  const std::string name = file("snap.jpg");

  ASSERT_TRUE(TOLU_Snap());
  const auto& sent = driver().requests();
  // The vendor command must come before the first read request; after it the sequence is the same
  // as for a plain grab.
  ASSERT_EQ(codes(sent),
            (std::vector<uint32_t>{kVendorCommand, kReadFirst, kReadNext, kReadNext, kReadNext, kReadEnd}));
  EXPECT_EQ(sent[0].input, (std::vector<uint8_t>{0x51, 0x10, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00}));
  ASSERT_TRUE(writeJpeg(name));
  EXPECT_EQ(readFile(name), image);
}

TEST_F(RamTest, RefusedSnapReadsNoRam) {
  loadCompleteImage(0, 256, 0x01);
  driver().setAnswer(kVendorCommand, tolu::ScriptedAnswer::refused());

  EXPECT_FALSE(TOLU_Snap());
  // A refused snapshot stops the call at once, so not even the end request is sent.
  EXPECT_EQ(codes(driver().requests()), std::vector<uint32_t>{kVendorCommand});
}

struct UnwritableImageCase {
  const char* name;
  size_t markerOffset;
  uint8_t kindByte;
  uint32_t size;
  // Goes into the 24-bit field beside the size. Zero stands for an image that is there, and
  // 0xFFFFFF for none.
  uint32_t presence;
};

void PrintTo(const UnwritableImageCase& c, std::ostream* os) { *os << c.name; }

class UnwritableImageTest : public RamTest, public ::testing::WithParamInterface<UnwritableImageCase> {};

TEST_P(UnwritableImageTest, WriteFailsAndCreatesNoFile) {
  const auto& c = GetParam();
  RamImage ram;
  ram.placeImage(c.markerOffset, c.kindByte, c.size, c.presence);
  loadRam(ram);
  const std::string name = file("none.jpg");

  // The marker is found, so the grab succeeds and the unusable record shows up at the write. The
  // write has to reject it before creating the file.
  ASSERT_TRUE(TOLU_GrabRAM());
  EXPECT_FALSE(writeJpeg(name));
  EXPECT_FALSE(std::filesystem::exists(name));
}

// Image data starts 256 bytes after the marker; only 1 MiB was read.
INSTANTIATE_TEST_SUITE_P(
    Images, UnwritableImageTest,
    ::testing::Values(UnwritableImageCase{"NoImagePresent", 0, 2, 100, 0xFFFFFF},
                      UnwritableImageCase{"CompleteImagePastTheRead", 512, 2, kOneMiB - 768 + 1, 0},
                      UnwritableImageCase{"HeaderlessImagePastTheRead", 0, 1, kOneMiB - 256 + 1, 0},
                      UnwritableImageCase{"LargestSizeField", 0, 2, 0xFFFFFF, 0},
                      UnwritableImageCase{"HeaderlessShorterThanItsLeadIn", 0, 1, 15, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RamTest, ImagesEndingExactlyAtTheReadEdgeAreWritten) {
  RamImage ram;
  // The data starts at 512 + 256 = 768, so this size ends on the last byte read. One byte more is
  // the CompleteImagePastTheRead case.
  ram.placeImage(512, 2, kOneMiB - 768);
  loadRam(ram);
  ASSERT_TRUE(TOLU_GrabRAM());
  ASSERT_TRUE(writeJpeg(file("edge.jpg")));
  EXPECT_EQ(readFile(file("edge.jpg")).size(), kOneMiB - 768);

  // Starting from an empty RamImage removes the marker at 512, which would otherwise win over the
  // new one at 0.
  ram = RamImage();
  ram.placeImage(0, 1, 16);
  loadRam(ram);
  ASSERT_TRUE(TOLU_GrabRAM());
  ASSERT_TRUE(writeJpeg(file("lead-in-only.jpg")));
  // An image of exactly 16 bytes is all lead-in, so the file holds the header block alone. With 15
  // bytes the write fails.
  EXPECT_EQ(readFile(file("lead-in-only.jpg")).size(), 623u);
}

TEST_F(RamTest, WriteBeforeAnyGrabFails) {
  const std::string name = file("early.jpg");
  EXPECT_FALSE(writeJpeg(name));
  EXPECT_FALSE(std::filesystem::exists(name));
}

TEST_F(RamTest, UncreatableFileFails) {
  loadCompleteImage(0, 100, 0);
  ASSERT_TRUE(TOLU_GrabRAM());
  // The image is good, so the failure comes from the missing folder, which the write does not
  // create.
  EXPECT_FALSE(writeJpeg(file("missing-folder/x.jpg")));
}

// Once new RAM replaced the bytes of the located image, the old layout must not be written over
// them; a grab that did not touch the RAM leaves the image usable.
struct RegrabCase {
  const char* name;
  bool markerInNewRam;
  size_t chunksDelivered;
  bool firstChunkRefused;
  // True where the failed grab delivered no chunk at all, so the old bytes are still in place.
  bool imageStillWritable;
};

void PrintTo(const RegrabCase& c, std::ostream* os) { *os << c.name; }

class RegrabTest : public RamTest, public ::testing::WithParamInterface<RegrabCase> {};

TEST_P(RegrabTest, FailedGrabAfterAGoodOne) {
  const auto& c = GetParam();
  const auto image = loadCompleteImage(0, 1000, 0x21);
  ASSERT_TRUE(TOLU_GrabRAM());

  RamImage next;
  if (c.markerInNewRam) next.placeImage(0, 2, 1000);
  // Covers the old image's data range, 256 to 1255, with another pattern, so old and new bytes
  // cannot be confused.
  next.fill(256, 1000, 0x99);
  loadRam(next, c.chunksDelivered);
  if (c.firstChunkRefused) driver().setAnswer(kReadFirst, tolu::ScriptedAnswer::refused());
  ASSERT_FALSE(TOLU_GrabRAM());

  const std::string name = file("after.jpg");
  EXPECT_EQ(writeJpeg(name), c.imageStillWritable);
  if (c.imageStillWritable) {
    EXPECT_EQ(readFile(name), image);
  } else {
    EXPECT_FALSE(std::filesystem::exists(name));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RegrabTest,
                         ::testing::Values(RegrabCase{"NoMarker", false, 4, false, false},
                                           RegrabCase{"ThreeChunks", true, 3, false, false},
                                           RegrabCase{"NothingDelivered", true, 0, false, true},
                                           RegrabCase{"FirstChunkRefused", true, 4, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolutest
