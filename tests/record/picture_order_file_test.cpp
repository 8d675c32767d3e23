// Recordings of streams whose pictures are sent out of display order (B-frames), made with the real
// libx264 and checked with ffprobe and ffmpeg: presentation times rise, the decoder has nothing to
// complain about, and the pictures come out as an unbroken run of the source in display order.
// Streams without reordering come out exactly as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "record/mp4_recording.h"
#include "record/picture_order.h"
#include "recording_test_support.h"
#include "x264_streams.h"

namespace voxa::record {
namespace {

using testing::StreamFrame;

std::unique_ptr<Mp4Recording> sessionOn(const std::string& path) {
  std::unique_ptr<OutputFile> file;
  std::string error;
  if (OutputFile::create(path, &file, &error) != OutputFile::CreateResult::Created) return nullptr;
  auto session = std::make_unique<Mp4Recording>(nullptr);
  session->setFile(std::make_unique<Mp4Writer>(std::move(file), path));
  return session;
}

// Writes `frames` into a new file at `path`; false when any frame was refused.
bool record(const std::vector<StreamFrame>& frames, const std::string& path) {
  auto session = sessionOn(path);
  if (!session) return false;
  for (const StreamFrame& f : frames) {
    if (session->writeFrame(f.accessUnit.data(), uint32_t(f.accessUnit.size()), f.timestampMs, f.key) !=
        Mp4Recording::FrameResult::Written)
      return false;
  }
  return session->close();
}

std::vector<long long> numbers(const std::string& text) {
  std::vector<long long> out;
  for (const std::string& line : testing::lines(text)) out.push_back(std::atoll(line.c_str()));
  return out;
}

struct PacketTimes {
  std::vector<long long> pts, dts;  // in decode order
};

PacketTimes packetTimes(const std::string& file) {
  PacketTimes times;
  const auto r = testing::runCommand(
      "ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts -of csv=p=0 '" + file + "' 2>&1");
  for (const std::string& line : testing::lines(r.output)) {
    times.pts.push_back(std::atoll(line.c_str()));
    times.dts.push_back(std::atoll(line.c_str() + line.find(',') + 1));
  }
  return times;
}

bool strictlyRising(const std::vector<long long>& values) {
  for (size_t i = 1; i < values.size(); ++i) {
    if (values[i] <= values[i - 1]) return false;
  }
  return true;
}

// Streams with and without B-frames, as libx264 makes them, stamped by the camera in the order it
// sends them: every picture is shown at its turn, for as long as the camera's gaps say.
TEST(PictureOrderFile, ReorderedStreamsPlayInDisplayOrderWithTheCamerasTiming) {
  struct Case {
    const char* name;
    const char* x264Options;
    std::vector<uint32_t> gapsMs;
    uint32_t pocType, declaredReorder;  // what the encoder's SPS says
  };
  const Case cases[] = {
      {"default preset: B-frames as references (pyramid)", "", {40}, 0, 2},
      {"default preset, uneven camera gaps", "", {40, 33, 47, 40, 20}, 0, 2},
      {"three B-frames, none a reference", "-bf 3 -b_strategy 0 -x264-params b-pyramid=none", {40}, 0, 1},
      {"no B-frames", "-bf 0", {40}, 2, 0},
  };
  testing::TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<StreamFrame> frames =
        testing::x264Stream(folder, "source", c.x264Options, 60, c.gapsMs);
    ASSERT_EQ(frames.size(), 60u);
    std::vector<NalUnit> units;
    splitNalUnits(frames[0].accessUnit.data(), frames[0].accessUnit.size(), units);
    ASSERT_EQ(units[0].type(), NAL_SPS);
    const std::optional<SpsOrderFields> sps = parseSpsOrder(units[0].data, units[0].size);
    ASSERT_TRUE(sps.has_value());
    EXPECT_EQ(sps->pocType, c.pocType);
    EXPECT_EQ(sps->maxNumReorderFrames, c.declaredReorder);
    const std::string path = folder.file("ordered.mp4");
    std::filesystem::remove(path);
    ASSERT_TRUE(record(frames, path));

    // The decoder and the muxer behind it have nothing to say. By default ffmpeg counts in ticks of
    // the stream's frame rate, where gaps shorter than the mean fall together; in the file's own
    // time base nothing is rounded.
    const std::string decode = "ffmpeg -nostdin -v warning -i '" + path + "' ";
    for (const std::string& options : {std::string("-enc_time_base -1"), std::string()}) {
      if (options.empty() && c.gapsMs.size() > 1) continue;
      const auto decoded = testing::runCommand(decode + options + " -f null - 2>&1");
      EXPECT_EQ(decoded.status, 0) << options;
      EXPECT_EQ(decoded.output, "") << options;
    }
    // Pictures leave the decoder in display order; their presentation times rise with them.
    const auto framePts = numbers(testing::runCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                                      "frame=pts -of csv=p=0 '" +
                                                      path + "' 2>&1")
                                      .output);
    EXPECT_EQ(framePts.size(), frames.size());
    EXPECT_TRUE(strictlyRising(framePts)) << ::testing::PrintToString(framePts);
    // Each picture is shown from the decode time of a sample a fixed number of samples later, so it
    // lasts as long as the camera's gap there; the last ones continue with the last gap.
    const PacketTimes times = packetTimes(path);
    ASSERT_EQ(times.dts.size(), frames.size());
    const long long lastDuration = testing::sampleDurations(path).back();
    std::vector<long long> shown = times.pts;
    std::sort(shown.begin(), shown.end());
    const size_t delay = size_t(std::find(times.dts.begin(), times.dts.end(), shown[0]) - times.dts.begin());
    ASSERT_LT(delay, 4u);
    for (size_t k = 0; k < shown.size(); ++k) {
      const long long expected =
          k + delay < times.dts.size() ? times.dts[k + delay] : shown[k - 1] + lastDuration;
      EXPECT_EQ(shown[k], expected) << k;
    }
    for (size_t i = 0; i < times.pts.size(); ++i) EXPECT_GE(times.pts[i], times.dts[i]) << i;
    // Nothing lost, nothing twice: the source's pictures in display order.
    const auto recorded = testing::pictureHashes(path);
    const auto sent = testing::elementaryHashes(frames, 0, frames.size(), folder.file("sent.h264"));
    ASSERT_EQ(sent.size(), frames.size());
    EXPECT_EQ(recorded, sent);
  }
}

// A file cut at a key frame (rotation) still holds every picture sent before the cut, those that
// were waiting for their presentation time included; the next file starts at the key frame.
TEST(PictureOrderFile, ACutAtAKeyFrameLosesNoWaitingPicture) {
  testing::TempFolder folder;
  const std::vector<StreamFrame> frames = testing::x264Stream(folder, "source", "", 60);
  ASSERT_EQ(frames.size(), 60u);
  const std::string first = folder.file("first.mp4");
  const std::string second = folder.file("second.mp4");
  auto session = sessionOn(first);
  size_t cut = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const StreamFrame& f = frames[i];
    if (i == 10) session->requestCutAtKeyFrame();
    auto result =
        session->writeFrame(f.accessUnit.data(), uint32_t(f.accessUnit.size()), f.timestampMs, f.key);
    if (result == Mp4Recording::FrameResult::NewFileNeeded) {
      ASSERT_EQ(cut, 0u);
      cut = i;
      ASSERT_TRUE(session->close());
      session = sessionOn(second);
      result = session->writeFrame(f.accessUnit.data(), uint32_t(f.accessUnit.size()), f.timestampMs, f.key);
    }
    ASSERT_EQ(result, Mp4Recording::FrameResult::Written) << i;
  }
  ASSERT_TRUE(session->close());
  ASSERT_EQ(cut, 25u);  // the next key frame
  struct Part {
    std::string path;
    size_t from, to;
  };
  for (const Part& part : {Part{first, 0, cut}, Part{second, cut, frames.size()}}) {
    SCOPED_TRACE(part.path);
    const auto sent = testing::elementaryHashes(frames, part.from, part.to, folder.file("sent.h264"));
    ASSERT_EQ(sent.size(), part.to - part.from);
    EXPECT_EQ(testing::pictureHashes(part.path), sent);
    const auto framePts = numbers(testing::runCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                                      "frame=pts -of csv=p=0 '" +
                                                      part.path + "' 2>&1")
                                      .output);
    EXPECT_EQ(framePts.size(), sent.size());
    EXPECT_TRUE(strictlyRising(framePts));
  }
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
