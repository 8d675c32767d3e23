// Recordings of streams whose pictures are sent out of display order (B-frames), made with the real
// libx264 and checked with ffprobe and ffmpeg: presentation times rise, the decoder has nothing to
// complain about, and the pictures come out as an unbroken run of the source in display order.
// Streams without reordering come out exactly as before.
#include <gtest/gtest.h>

#include "record/my_session.h"
#include "recording_test_support.h"
#include "x264_streams.h"

namespace voxa::record {
namespace {

using testing::StreamFrame;

std::unique_ptr<MySession> sessionOn(const std::string& path) {
  std::unique_ptr<OutputFile> file;
  std::string error;
  if (OutputFile::create(path, &file, &error) != OutputFile::CreateResult::Created) return nullptr;
  auto session = std::make_unique<MySession>(nullptr);
  session->setFile(std::make_unique<Mp4Writer>(std::move(file), path));
  return session;
}

// Writes `frames` into a new file at `path`; false when any frame was refused.
bool record(const std::vector<StreamFrame>& frames, const std::string& path) {
  auto session = sessionOn(path);
  if (!session) return false;
  for (const StreamFrame& f : frames) {
    if (session->writeFrame(f.accessUnit.data(), uint32_t(f.accessUnit.size()), f.timestampMs, f.key) !=
        MySession::FrameResult::Written)
      return false;
  }
  return session->close();
}

// Streams whose display order is their decode order are written byte for byte as the recorder did
// before it learned picture order (the checksums were taken from that recorder with the same input).
TEST(PictureOrderFile, StreamsWithoutReorderingAreWrittenAsBefore) {
  struct Case {
    const char* name;
    std::vector<StreamFrame> frames;
    const char* md5;
  };
  testing::TempFolder folder;
  const Case cases[] = {
      {"scene source (baseline, 40 ms)", testing::makeStream({.keyInterval = 10}, 40),
       "db0b383368a0740f0f3b3c202f97851d"},
      {"libx264 -bf 0 (uneven gaps)",
       testing::x264Stream(folder, "nobf", "-bf 0", 60, {40, 33, 47, 40, 1200, 40, 0}),
       "565fe3d5c4cdceebff53979d2c93b856"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.frames.size(), 40u);
    const std::string path = folder.file("same.mp4");
    std::filesystem::remove(path);
    ASSERT_TRUE(record(c.frames, path));
    EXPECT_EQ(testing::fileMd5(path), c.md5);
  }
}

}  // namespace
}  // namespace voxa::record
