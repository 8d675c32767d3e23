// The recording control on real files: commands, names, rotation, resumption and failures, with the
// window and the wall clock faked at their seams.
#include "record/recording_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <map>

#include "protocol/packet.h"
#include "recording_test_support.h"

namespace voxa::record {
namespace {

using testing::StreamForm;
using testing::StreamFrame;

// Stands in for the window. The control reads its settings from maps a test can change midway, and
// whatever the control shows is kept per slot. A missing key means the call was never made, which
// is why tests ask count() before using [], as [] would add the key.
class FakePort : public RecordingPort {
 public:
  // Every slot starts with valid minutes, so tests about other things can record without setting
  // them.
  std::map<int, std::string> minutes = {{1, "5"}, {2, "5"}, {3, "5"}, {4, "5"}};
  std::map<int, std::string> folders;
  std::map<int, std::string> timeTexts;
  std::map<int, bool> stopRecShown;
  std::map<int, int> timerPeriods;  // armed rotation timers
  // Counts arms and is not lowered when a timer is killed, so arming again with the same period
  // still shows up.
  std::map<int, int> timerArms;
  std::vector<std::pair<std::string, std::string>> boxes;

  std::string rotationMinutesText(int slot) override { return minutes[slot]; }
  std::string saveFolderSetting(int slot) override { return folders[slot]; }
  void setRecordingTimeText(int slot, const std::string& text) override { timeTexts[slot] = text; }
  void showRecordingButtons(int slot, bool recording) override { stopRecShown[slot] = recording; }
  void armRotationTimer(int slot, int periodMs) override {
    timerPeriods[slot] = periodMs;
    ++timerArms[slot];
  }
  void killRotationTimer(int slot) override { timerPeriods.erase(slot); }
  void showMessageBox(const std::string& text, const std::string& caption) override {
    boxes.emplace_back(text, caption);
  }
};

// Wall clock under the test's control; local time is UTC so names are fixed.
class FakeWallClock : public WallClock {
 public:
  // One second before midnight at a month's end: a step of a single second changes date and time
  // in the next file name to 20240201_000000.
  int64_t seconds = 1706745599;  // 2024-01-31 23:59:59
  int64_t nowSeconds() override { return seconds; }
  std::tm localTime(int64_t s) override {
    const auto t = static_cast<std::time_t>(s);
    std::tm out{};
    gmtime_r(&t, &out);
    return out;
  }
};

class RecordingControlTest : public ::testing::Test {
 protected:
  // All four slots save into the same folder, so only the slot number in the name keeps their
  // files apart.
  void SetUp() override {
    for (int slot = 1; slot <= 4; ++slot) port.folders[slot] = folder.path();
  }
  // Hands over frames from up to, but not including, to. Timestamps come from the frames and not
  // from the wall clock, so file names and time texts move only when a test changes clock.seconds.
  void feed(int slot, const std::vector<StreamFrame>& frames, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      control.writeVideoPayload(slot, frames[i].accessUnit.data(), uint32_t(frames[i].accessUnit.size()),
                                frames[i].timestampMs, frames[i].key);
    }
  }
  // The hashes a recording of these frames must give. The raw stream goes to the scratch folder,
  // so folder.fileNames() lists recordings only.
  std::vector<std::string> sent(const std::vector<StreamFrame>& frames, size_t from, size_t to) {
    return testing::elementaryHashes(frames, from, to, scratch.file("sent.h264"));
  }

  testing::TempFolder folder;
  testing::TempFolder scratch;
  FakePort port;
  FakeWallClock clock;
  // Declared last because it is built from port and clock, and so that it is destroyed first,
  // while they and the folders still exist.
  RecordingControl control{port, clock, nullptr};
};

TEST_F(RecordingControlTest, MinutesOutsideOneToSixtyShowTheMessageAndStartNothing) {
  // The nearest numbers on both sides of the range, a negative one, and texts that hold no number
  // at all are refused alike.
  for (const char* text : {"0", "61", "letters", "-5", ""}) {
    port.minutes[1] = text;
    // Emptied for each text, so that the size of 1 below proves one message per command.
    port.boxes.clear();
    control.recordCommand(1);
    EXPECT_FALSE(control.isRecording(1)) << text;
    ASSERT_EQ(port.boxes.size(), 1u);
    EXPECT_EQ(port.boxes[0].first, "Recorded file rotate duration should be 1~60!");
    EXPECT_EQ(port.boxes[0].second, "Tips");
    EXPECT_FALSE(port.timerPeriods.count(1));
    EXPECT_FALSE(port.stopRecShown.count(1));
  }
  // Both ends of the range are accepted: 1 minute arms 60000 ms, and 60 minutes, here with a
  // leading space, arm 3600000 ms.
  for (const auto& [text, period] : {std::pair{"1", 60000}, std::pair{" 60", 3600000}}) {
    port.minutes[2] = text;
    control.recordCommand(2);
    EXPECT_TRUE(control.isRecording(2));
    EXPECT_EQ(port.timerPeriods[2], period);
    EXPECT_TRUE(port.stopRecShown[2]);
    control.stopRecCommand(2);
    EXPECT_FALSE(port.stopRecShown[2]);
    EXPECT_FALSE(port.timerPeriods.count(2));
  }
}

TEST_F(RecordingControlTest, RecordTwiceKeepsTheFileAndTheTimeBoxCounts) {
  const auto frames = testing::makeStream({}, 60);
  control.recordCommand(2);
  ASSERT_TRUE(control.isRecording(2));
  EXPECT_TRUE(folder.fileNames().empty());  // the file comes with the first frame
  feed(2, frames, 0, 30);
  EXPECT_EQ(folder.fileNames(), std::vector<std::string>{"Video2_20240131_235959.mp4"});
  clock.seconds += 59;
  control.refreshRecordingTimes();
  EXPECT_EQ(port.timeTexts[2], "R:00:59");
  EXPECT_EQ(port.timeTexts[1], "");
  clock.seconds += 1;
  control.recordCommand(2);  // already recording: the file and the timer stay
  EXPECT_TRUE(control.isRecording(2));
  // Still one arm after two commands: a second Record must not push back the rotation that is
  // already due.
  EXPECT_EQ(port.timerArms[2], 1);
  control.refreshRecordingTimes();
  // 59 s and 1 s add up to 60 s since the first command, so the second one did not restart the
  // count.
  EXPECT_EQ(port.timeTexts[2], "R:01:00");
  feed(2, frames, 30, 60);
  // 60 s plus 99 minutes is 6000 s, or 100 minutes. The text has no hours, so the minutes grow to
  // a third digit.
  clock.seconds += 99 * 60;
  control.refreshRecordingTimes();
  EXPECT_EQ(port.timeTexts[2], "R:100:00");
  EXPECT_TRUE(control.stopRecording(2));
  // The result tells whether there was a recording to stop, so a second stop answers false.
  EXPECT_FALSE(control.stopRecording(2));
  control.refreshRecordingTimes();
  EXPECT_EQ(port.timeTexts[2], "");
  ASSERT_EQ(folder.fileNames().size(), 1u);
  // Frames from before and after the repeated command are in the one file, in order.
  EXPECT_EQ(testing::pictureHashes(folder.file("Video2_20240131_235959.mp4")), sent(frames, 0, 60));
}

TEST_F(RecordingControlTest, RotationCutsAtAKeyFrameSoNoFrameIsLostOrWrittenTwice) {
  // Key frames are at 0, 25, 50, 75 and 100. The timer fires after frames 29 and 79, both between
  // key frames, so each cut has to wait: the files hold frames 0 to 49, 50 to 99 and 100 to 109.
  const auto frames = testing::makeStream({.keyInterval = 25}, 110);
  port.minutes[1] = "1";
  control.recordCommand(1);
  ASSERT_TRUE(control.isRecording(1));
  feed(1, frames, 0, 30);
  clock.seconds += 60;
  control.onRotationTimer(1);
  EXPECT_EQ(port.timerPeriods[1], 60000);
  control.refreshRecordingTimes();
  // The time shown restarts with the timer, although frames up to 49 still go to the old file.
  EXPECT_EQ(port.timeTexts[1], "R:00:00");
  feed(1, frames, 30, 80);  // the cut comes with the key frame at 50
  clock.seconds += 60;
  port.minutes[1] = "2";  // read again at every rotation
  control.onRotationTimer(1);
  EXPECT_EQ(port.timerPeriods[1], 120000);
  feed(1, frames, 80, 110);  // the cut comes at 100
  control.stopRecCommand(1);
  const std::vector<std::string> names = {"Video1_20240131_235959.mp4", "Video1_20240201_000059.mp4",
                                          "Video1_20240201_000159.mp4"};
  ASSERT_EQ(folder.fileNames(), names);
  std::vector<std::string> recorded;
  for (const auto& name : names) {
    const auto hashes = testing::pictureHashes(folder.file(name));
    EXPECT_FALSE(hashes.empty()) << name;
    recorded.insert(recorded.end(), hashes.begin(), hashes.end());
  }
  EXPECT_EQ(testing::pictureHashes(folder.file(names[1])).size(), 50u);
  // The files joined in name order must equal the whole stream; a frame dropped or repeated at a
  // cut would break the match.
  EXPECT_EQ(recorded, sent(frames, 0, 110));

  // Minutes made invalid before a rotation: the message, the file closed, Record shown again.
  control.recordCommand(1);
  ASSERT_TRUE(control.isRecording(1));
  feed(1, frames, 0, 10);
  port.minutes[1] = "0";
  control.onRotationTimer(1);
  EXPECT_FALSE(control.isRecording(1));
  EXPECT_FALSE(port.stopRecShown[1]);
  EXPECT_EQ(port.boxes.size(), 1u);
  EXPECT_FALSE(port.timerPeriods.count(1));
}

TEST_F(RecordingControlTest, AFileOfTheSameSecondGetsASuffixInsteadOfReplacingOne) {
  const auto frames = testing::makeStream({}, 20);
  // The clock stands still between the rounds, so both files ask for the same name.
  for (int round = 0; round < 2; ++round) {
    control.recordCommand(3);
    ASSERT_TRUE(control.isRecording(3));
    feed(3, frames, 0, 20);
    control.stopRecCommand(3);
  }
  const std::vector<std::string> names = {"Video3_20240131_235959.mp4", "Video3_20240131_235959_2.mp4"};
  ASSERT_EQ(folder.fileNames(), names);
  for (const auto& name : names) EXPECT_EQ(testing::pictureHashes(folder.file(name)), sent(frames, 0, 20));
}

TEST_F(RecordingControlTest, ANewResolutionBeginsANewFile) {
  const auto large = testing::makeStream({.width = 320, .height = 240}, 30, 1000);
  const auto small = testing::makeStream({.width = 176, .height = 144}, 30, 2200);
  control.recordCommand(4);
  ASSERT_TRUE(control.isRecording(4));
  feed(4, large, 0, 30);
  // No command and no timer comes between the two streams: the change of size alone starts the
  // second file, named by the second at which it begins.
  clock.seconds += 1;
  feed(4, small, 0, 30);
  control.stopRecCommand(4);
  const std::vector<std::string> names = {"Video4_20240131_235959.mp4", "Video4_20240201_000000.mp4"};
  ASSERT_EQ(folder.fileNames(), names);
  EXPECT_EQ(testing::streamField(folder.file(names[0]), "width"), "320");
  EXPECT_EQ(testing::streamField(folder.file(names[1]), "width"), "176");
  EXPECT_EQ(testing::streamField(folder.file(names[1]), "height"), "144");
  EXPECT_EQ(testing::pictureHashes(folder.file(names[0])), sent(large, 0, 30));
  EXPECT_EQ(testing::pictureHashes(folder.file(names[1])), sent(small, 0, 30));
}

TEST_F(RecordingControlTest, AFileThatCannotBeCreatedIsShownAndTriedAgain) {
  const auto frames = testing::makeStream({}, 30);
  // The folder does not exist yet, and that is noticed only when the first frame needs a file; the
  // command itself succeeds.
  port.folders[1] = folder.file("later");
  control.recordCommand(1);
  ASSERT_TRUE(control.isRecording(1));
  feed(1, frames, 0, 10);
  control.refreshRecordingTimes();
  EXPECT_EQ(port.timeTexts[1], "R:Error (cannot create file: No such file or directory)");
  std::filesystem::create_directory(folder.file("later"));
  feed(1, frames, 10, 30);  // frames 10..24 are not key frames: the file starts at 25
  control.refreshRecordingTimes();
  EXPECT_EQ(port.timeTexts[1], "R:00:00");
  control.stopRecCommand(1);
  EXPECT_EQ(testing::pictureHashes(folder.file("later/Video1_20240131_235959.mp4")), sent(frames, 25, 30));

  // The limit leaves 10 characters after the folder, while the slash and a name such as
  // Video2_20240131_235959.mp4 take 27.
  RecordingControl shortPaths(port, clock, nullptr, folder.path().size() + 10);
  shortPaths.recordCommand(2);
  shortPaths.writeVideoPayload(2, frames[0].accessUnit.data(), uint32_t(frames[0].accessUnit.size()), 0,
                               true);
  shortPaths.refreshRecordingTimes();
  EXPECT_EQ(port.timeTexts[2], "R:Error (path too long)");
  EXPECT_EQ(folder.fileNames(), std::vector<std::string>{"later"});
}

TEST_F(RecordingControlTest, StopClosesTheFileAndTheNextRecordStartsANewOne) {
  const auto frames = testing::makeStream({}, 40);
  control.recordCommand(2);
  feed(2, frames, 0, 20);
  EXPECT_TRUE(control.stopRecording(2));
  EXPECT_FALSE(control.isRecording(2));
  feed(2, frames, 20, 40);  // not recording: passed over
  EXPECT_EQ(testing::pictureHashes(folder.file("Video2_20240131_235959.mp4")), sent(frames, 0, 20));
  clock.seconds += 8;
  control.recordCommand(2);
  EXPECT_TRUE(port.stopRecShown[2]);
  feed(2, frames, 0, 40);
  control.stopRecCommand(2);
  EXPECT_EQ(testing::pictureHashes(folder.file("Video2_20240201_000007.mp4")), sent(frames, 0, 40));
}

TEST_F(RecordingControlTest, WholePacketsAreTakenApartByTheirMediaHeader) {
  const auto frames = testing::makeStream({}, 10);
  control.recordCommand(1);
  for (const auto& f : frames) {
    std::vector<uint8_t> packet(16 + f.accessUnit.size() + 7,
                                0xEE);  // bytes past the payload are not the frame's
    protocol::PacketHeader header;
    header.setCodecId(protocol::CODEC_H264);
    header.setFrameKind(f.key ? 0 : 1);
    header.setMediaPayloadLength(uint32_t(f.accessUnit.size()));
    header.setTimestampMs(f.timestampMs);
    std::copy(header.data(), header.data() + 16, packet.begin());
    std::copy(f.accessUnit.begin(), f.accessUnit.end(), packet.begin() + 16);
    control.writeVideoFrame(1, packet.data(), int32_t(packet.size()));
  }
  control.writeVideoFrame(1, frames[0].accessUnit.data(), 15);  // shorter than a header: ignored
  control.stopRecording(1);
  EXPECT_EQ(testing::pictureHashes(folder.file("Video1_20240131_235959.mp4")), sent(frames, 0, 10));
  // The first sample has no gap before it and gets 8000 ticks; a later one lasts its 40 ms gap at
  // 120 ticks per ms, 4800.
  EXPECT_EQ(testing::sampleDurations(folder.file("Video1_20240131_235959.mp4")).front(), 8000);
  EXPECT_EQ(testing::sampleDurations(folder.file("Video1_20240131_235959.mp4")).back(), 4800);
}

// Lives in memory shared by parent and child. The texts are plain arrays because the characters of
// a std::string could lie on the child's own heap, which the parent cannot see.
struct ChildReport {
  std::atomic<int> files{0};
  char textAfterFailure[256] = {};
  char textAfterRotation[256] = {};
};

TEST_F(RecordingControlTest, AFullDiskEndsTheFileShowsItAndTheNextRotationTriesAgain) {
  const auto frames = testing::makeStream({.keyInterval = 10}, 200);
  constexpr rlim_t kLimit = 100 * 1024;
  void* memory =
      mmap(nullptr, sizeof(ChildReport), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto* report = new (memory) ChildReport;
  // The size limit holds for a whole process, so it is set in a child. The child works on copies
  // of the fixture; only the files on disk and the report reach the parent.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal would end the child at the limit; ignored, it lets the write fail
    // with "File too large", the error the control has to show.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{kLimit, kLimit};  // per file: a new file has room again
    setrlimit(RLIMIT_FSIZE, &limit);
    control.recordCommand(1);
    feed(1, frames, 0, 200);
    control.refreshRecordingTimes();
    std::snprintf(report->textAfterFailure, sizeof report->textAfterFailure, "%s", port.timeTexts[1].c_str());
    // 300 s match the default 5 minutes and give the second file its name, 23:59:59 plus 5 minutes
    // being 00:04:59.
    clock.seconds += 300;
    control.onRotationTimer(1);
    feed(1, frames, 0, 20);
    control.refreshRecordingTimes();
    std::snprintf(report->textAfterRotation, sizeof report->textAfterRotation, "%s",
                  port.timeTexts[1].c_str());
    control.stopRecording(1);
    // Leaves without running destructors or the remaining tests in the child, so the recording has
    // to be closed by the stop before it.
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(std::string(report->textAfterFailure), "R:Error (write failed: File too large)");
  EXPECT_EQ(std::string(report->textAfterRotation), "R:00:00");
  const std::vector<std::string> names = {"Video1_20240131_235959.mp4", "Video1_20240201_000459.mp4"};
  ASSERT_EQ(folder.fileNames(), names);
  const auto first = testing::pictureHashes(folder.file(names[0]));
  const auto all = sent(frames, 0, 200);
  ASSERT_GE(first.size(), 10u);
  // How many frames fit under the limit is left open, but those kept must be the beginning of the
  // stream without gaps.
  EXPECT_EQ(first, std::vector<std::string>(all.begin(), all.begin() + long(first.size())));
  EXPECT_EQ(testing::pictureHashes(folder.file(names[1])), sent(frames, 0, 20));
  munmap(memory, sizeof(ChildReport));
}

}  // namespace
}  // namespace voxa::record
