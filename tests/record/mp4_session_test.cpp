// Mp4Recording writing real files, checked with ffprobe and ffmpeg: every legal stream form decodes to
// the pictures that were sent, durations follow the timestamps, and neither a killed process nor a
// full disk leaves a file that does not play.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "record/mp4_recording.h"
#include "record/recording_files.h"
#include "recording_test_support.h"

namespace voxa::record {
namespace {

using testing::StreamForm;
using testing::StreamFrame;

// Null when the path could not be newly created, so callers assert on the result or use a fresh
// name. The session owns the writer, which owns the file; debugOut stays the caller's to close.
std::unique_ptr<Mp4Recording> sessionOn(const std::string& path, std::FILE* debugOut = nullptr) {
  std::unique_ptr<OutputFile> file;
  std::string error;
  if (OutputFile::create(path, &file, &error) != OutputFile::CreateResult::Created) return nullptr;
  auto session = std::make_unique<Mp4Recording>(debugOut);
  session->setFile(std::make_unique<Mp4Writer>(std::move(file), path));
  return session;
}

// Gives frames.size() when no key frame follows, which the caller has to check before using it as
// an index.
size_t firstKeyAtOrAfter(const std::vector<StreamFrame>& frames, size_t from) {
  while (from < frames.size() && !frames[from].key) ++from;
  return from;
}

TEST(Mp4RecordingFile, EveryStreamFormDecodesToThePicturesSent) {
  struct Case {
    const char* name;
    StreamForm form;
  };
  const Case cases[] = {
      {"4-byte start codes", {}},
      {"3-byte start codes", {.startCodeBytes = 3}},
      // Each switch alone goes through the whole viewer in the recording end-to-end test.
      {"3 slices per picture, 3-byte codes, AUD and SEI between parameter sets and slices",
       {.slices = 3, .startCodeBytes = 3, .seiAndAud = true}},
  };
  testing::TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamForm form = c.form;
    form.keyInterval = 10;
    const std::vector<StreamFrame> frames = testing::makeStream(form, 30);
    ASSERT_EQ(frames.size(), 30u);
    // The case's index in the array makes the name unique (form-0.mp4, form-1.mp4), because
    // sessionOn gives null unless the file is newly created. The loop variable must stay a
    // reference for this subtraction to work.
    const std::string path = folder.file(std::string("form-") + std::to_string(&c - cases) + ".mp4");
    auto session = sessionOn(path);
    ASSERT_NE(session, nullptr);
    // Recording begins mid-stream: nothing is written before the next key frame.
    const size_t begin = 5;
    // With key frames at 0, 10 and 20, starting at 5 gives 10: frames 5 to 9 are dropped and 10 to
    // 29 make 20 recorded pictures.
    const size_t firstKey = firstKeyAtOrAfter(frames, begin);
    ASSERT_LT(firstKey, frames.size());
    for (size_t i = begin; i < frames.size(); ++i) {
      const auto result =
          session->writeFrame(frames[i].accessUnit.data(), uint32_t(frames[i].accessUnit.size()),
                              frames[i].timestampMs, frames[i].key);
      EXPECT_EQ(result,
                i < firstKey ? Mp4Recording::FrameResult::Dropped : Mp4Recording::FrameResult::Written)
          << i;
      // The track id stays 0 while frames are dropped, and is set once the first key frame is
      // written.
      EXPECT_EQ(session->trackId() != 0, i >= firstKey);
    }
    ASSERT_TRUE(session->close());
    // One H.264 track with the stream's size on the 120000 time scale.
    EXPECT_EQ(testing::streamFields(path, "codec_name,width,height,time_base"),
              (std::vector<std::string>{"codec_name=h264", "width=320", "height=240", "time_base=1/120000"}));
    // Decoded pictures are compared, not bytes, since the container frames the NAL units
    // differently from the start codes that were sent. The reference begins at the first key
    // frame, like the recording.
    const auto recorded = testing::pictureHashes(path);
    const auto sent = testing::elementaryHashes(frames, firstKey, frames.size(), folder.file("sent.h264"));
    ASSERT_EQ(sent.size(), frames.size() - firstKey);
    EXPECT_EQ(recorded, sent);
  }
}

TEST(Mp4RecordingFile, DebugLinesNameEveryUnitAndTheTrackOnce) {
  testing::TempFolder folder;
  const std::vector<StreamFrame> frames = testing::makeStream({.seiAndAud = true}, 3);
  std::FILE* debug = std::tmpfile();
  ASSERT_NE(debug, nullptr);
  auto session = sessionOn(folder.file("debug.mp4"), debug);
  for (const StreamFrame& f : frames)
    session->writeFrame(f.accessUnit.data(), uint32_t(f.accessUnit.size()), f.timestampMs, f.key);
  // Ending the session first means all its debug output is in the stream before it is read back.
  // The stream itself is still open afterwards and is closed below.
  session.reset();
  std::rewind(debug);
  std::string text(1 << 16, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), debug));
  std::fclose(debug);
  std::vector<NalUnit> units;
  splitNalUnits(frames[0].accessUnit.data(), frames[0].accessUnit.size(), units);
  // AUD, SPS, PPS, SEI, IDR of the key frame, then the track's profile, constraints and level.
  char expected[160];
  // Unit 1 is the SPS, after the AUD. Its byte 0 is the NAL header (67), so the profile,
  // constraint and level bytes are 1 to 3.
  std::snprintf(expected, sizeof expected,
                "nal:[09]\nnal:[67]\nnal:[68]\nnal:[06]\nnal:[65]\nsps: {%02X, %02X, %02X}\n",
                units[1].data[1], units[1].data[2], units[1].data[3]);
  EXPECT_EQ(text.substr(0, std::strlen(expected)), expected);
  // Five units and the track line from the key frame plus three units from each later frame make
  // 12 lines; a repeated track line would raise the count.
  EXPECT_EQ(testing::lines(text).size(), 5u + 1u + 2u * 3u);  // two more frames of AUD, SEI, slice
}

TEST(Mp4RecordingFile, SampleDurationsFollowTheTimestamps) {
  testing::TempFolder folder;
  std::vector<StreamFrame> frames = testing::makeStream({}, 7);
  const uint32_t stamps[] = {5000, 5040, 5040, 6100, 6000, 6040, 6041};
  // A sample lasts as long as the gap from the frame before it, at 120 ticks per millisecond: 5000
  // to 5040 gives 4800, and 6040 to 6041 gives 120. A repeated stamp gives 1 tick, so that time
  // still advances. The first frame, the 1060 ms jump and the step back from 6100 to 6000 each get
  // 8000.
  const long long expected[] = {8000, 4800, 1, 8000, 8000, 4800, 120};
  const std::string path = folder.file("durations.mp4");
  auto session = sessionOn(path);
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(session->writeFrame(frames[i].accessUnit.data(), uint32_t(frames[i].accessUnit.size()),
                                  stamps[i], frames[i].key),
              Mp4Recording::FrameResult::Written);
  }
  ASSERT_TRUE(session->close());
  EXPECT_EQ(testing::sampleDurations(path), std::vector<long long>(std::begin(expected), std::end(expected)));
}

TEST(Mp4RecordingFile, NewStreamParametersAskForANewFile) {
  testing::TempFolder folder;
  const auto small = testing::makeStream({.width = 160, .height = 120}, 2);
  const auto large = testing::makeStream({.width = 320, .height = 240}, 2);
  auto session = sessionOn(folder.file("change.mp4"));
  const auto write = [&](const StreamFrame& f) {
    return session->writeFrame(f.accessUnit.data(), uint32_t(f.accessUnit.size()), f.timestampMs, f.key);
  };
  EXPECT_EQ(write(small[0]), Mp4Recording::FrameResult::Written);
  EXPECT_EQ(write(small[1]), Mp4Recording::FrameResult::Written);
  EXPECT_EQ(write(small[0]), Mp4Recording::FrameResult::Written);  // the same parameters again
  // A refused frame leaves the session usable: the smaller stream goes on in the same file two
  // lines below.
  EXPECT_EQ(write(large[0]), Mp4Recording::FrameResult::NewFileNeeded);
  session->requestCutAtKeyFrame();
  EXPECT_EQ(write(small[1]), Mp4Recording::FrameResult::Written);  // a cut waits for a key frame
  // These are the parameters that were accepted above, so it is the pending cut that asks for a
  // new file here.
  EXPECT_EQ(write(small[0]), Mp4Recording::FrameResult::NewFileNeeded);
}

// Shared between a recording child process and the test.
struct ChildReport {
  std::atomic<int> framesWritten{0};
  // Index of the frame whose write failed, -1 while none has.
  std::atomic<int> failedAt{-1};
  // A fixed array keeps the text inside the shared mapping; a std::string could put it on the
  // child's own heap, out of the parent's reach.
  char failure[256] = {};
};

// Must be called before fork, so that both processes inherit the same shared pages. The caller
// checks for null and releases the memory with munmap, not delete.
ChildReport* sharedReport() {
  void* memory =
      mmap(nullptr, sizeof(ChildReport), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : new (memory) ChildReport;
}

TEST(Mp4RecordingFile, KilledRecorderLeavesAFilePlayableToTwoSecondsBeforeTheKill) {
  testing::TempFolder folder;
  const auto frames = testing::makeStream({.keyInterval = 50}, 150);
  const std::string path = folder.file("killed.mp4");
  ChildReport* report = sharedReport();
  ASSERT_NE(report, nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto session = sessionOn(path);
    for (const StreamFrame& f : frames) {  // 40 ms of stream every 10 ms: fragments follow the timestamps
      // Counted after writeFrame returns, so the parent's number covers frames the recorder has
      // already accepted.
      if (session->writeFrame(f.accessUnit.data(), uint32_t(f.accessUnit.size()), f.timestampMs, f.key) ==
          Mp4Recording::FrameResult::Written)
        report->framesWritten.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Keeps the session open if all frames are written before the signal comes; returning from
    // here would close the file in the normal way.
    pause();
    _exit(0);
  }
  // Bounds the wait when the child gets stuck or dies early; the check on atKill then fails the
  // test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (report->framesWritten.load() < 110 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // SIGKILL cannot be caught, so no destructor or close runs in the child and the file stays as
  // the last writes left it.
  kill(child, SIGKILL);
  const int atKill = report->framesWritten.load();
  waitpid(child, nullptr, 0);
  ASSERT_GE(atKill, 110);
  const auto recorded = testing::pictureHashes(path);
  const auto sent = testing::elementaryHashes(frames, 0, frames.size(), folder.file("sent.h264"));
  ASSERT_FALSE(recorded.empty()) << "the file does not decode cleanly";
  // At 40 ms a frame, 50 frames are two seconds: a kill after 110 frames must leave at least 60
  // pictures.
  EXPECT_GE(int(recorded.size()), atKill - 50) << "more than two seconds (50 frames) lost";
  // What survives must be an unbroken run from the first picture, with no gap or damaged picture
  // before its end.
  EXPECT_EQ(recorded, std::vector<std::string>(sent.begin(), sent.begin() + long(recorded.size())));
  munmap(report, sizeof(ChildReport));
}

TEST(Mp4RecordingFile, FullDiskEndsTheFileAtItsLastCompleteFragment) {
  testing::TempFolder folder;
  const auto frames = testing::makeStream({.keyInterval = 10}, 200);
  const std::string path = folder.file("full.mp4");
  // 122880 bytes, meant to be reached well within the 200 frames; the check on failedAt fails if
  // it is not.
  constexpr rlim_t kLimit = 120 * 1024;
  ChildReport* report = sharedReport();
  ASSERT_NE(report, nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit then fails like one on a full disk
    const rlimit limit{kLimit, kLimit};
    // Set after fork, so the limit binds the child alone and the parent can still write its
    // reference stream.
    setrlimit(RLIMIT_FSIZE, &limit);
    auto session = sessionOn(path);
    for (size_t i = 0; i < frames.size(); ++i) {
      const auto result =
          session->writeFrame(frames[i].accessUnit.data(), uint32_t(frames[i].accessUnit.size()),
                              frames[i].timestampMs, frames[i].key);
      if (result == Mp4Recording::FrameResult::FileFailed) {
        report->failedAt.store(int(i));
        // Copied out before the session is destroyed, cut to the array's size if longer.
        std::snprintf(report->failure, sizeof report->failure, "%s", session->failure().c_str());
        break;
      }
      report->framesWritten.fetch_add(1);
    }
    // _exit runs no destructors, so the session is ended by hand to let it finish the file after
    // the failed write.
    session.reset();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Rules out both -1, where the limit was never hit, and 0, where not even the first frame
  // fitted.
  EXPECT_GT(report->failedAt.load(), 0);
  // The system's text for EFBIG, which shows that the reported failure is the size limit and not
  // some other error.
  EXPECT_NE(std::string(report->failure).find("File too large"), std::string::npos) << report->failure;
  EXPECT_LE(std::filesystem::file_size(path), kLimit);
  const auto recorded = testing::pictureHashes(path);
  const auto sent = testing::elementaryHashes(frames, 0, frames.size(), folder.file("sent.h264"));
  ASSERT_GE(recorded.size(), 10u) << "the file does not decode cleanly";
  // Frames before index failedAt were accepted, so a failure at 73 allows at most 73 pictures, 0
  // to 72; the failed frame must not appear.
  EXPECT_LT(recorded.size(), size_t(report->failedAt.load()) + 1);
  EXPECT_EQ(recorded, std::vector<std::string>(sent.begin(), sent.begin() + long(recorded.size())));
  munmap(report, sizeof(ChildReport));
}

}  // namespace
}  // namespace voxa::record
