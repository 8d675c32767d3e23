// Recording through the whole viewer: the real transport (rendezvous server in this process), real
// simulated cameras and the real recorder writing MP4 files, checked with ffprobe and ffmpeg.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <regex>

#include "core_test_support.h"
#include "devicesim/simulated_device.h"
#include "p2p/p2p_api.h"
#include "p2p/testing/test_server.h"
#include "recording_test_support.h"
#include "transport_environment.h"

namespace voxa::app::testing {
namespace {

namespace rt = voxa::record::testing;

using voxa::testing::TransportEnvironment;

// A clip the file-source cameras loop: 4 s of a moving test pattern, a key frame every second, and
// the pictures it decodes to.
struct Clip {
  rt::TempFolder folder;
  std::string path = folder.file("clip.h264");
  std::vector<std::string> pictures;
  Clip() {
    rt::runCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=320x240:r=25 -t 4 -c:v libx264 -preset "
        "ultrafast -g 25 -bf 0 -x264-params repeat-headers=1 -f h264 '" +
        path + "'");
    pictures = rt::pictureHashes(path, "-f h264");
  }
};

const Clip& clip() {
  static const Clip instance;
  return instance;
}

// True when `recorded` is a run of the looped clip's pictures.
::testing::AssertionResult isRunOfClip(const std::vector<std::string>& recorded) {
  const auto& all = clip().pictures;
  if (recorded.empty() || all.empty()) return ::testing::AssertionFailure() << "nothing decoded";
  for (size_t start = 0; start < all.size(); ++start) {
    size_t i = 0;
    while (i < recorded.size() && recorded[i] == all[(start + i) % all.size()]) ++i;
    if (i == recorded.size()) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << recorded.size() << " pictures are not one run of the clip";
}

std::string freshDid() {
  static std::atomic<int> counter{0};
  return "REC-" + std::to_string(::getpid() % 10000) + "-" + std::to_string(counter.fetch_add(1));
}

devicesim::DeviceSettings cameraSettings(bool fromClip) {
  devicesim::DeviceSettings s;
  s.did = freshDid();
  s.secret = TransportEnvironment::server->addDevice(s.did);
  s.securityCode = "letmein";
  s.size = {320, 240};
  s.fps = 25;
  s.keyInterval = 25;
  if (fromClip) {
    s.h264File = clip().path;
    // The files are checked against the clip picture by picture, so its cameras never shed frames.
    // A loaded machine slows the acknowledgements and lowers the transport's rate estimate, and a
    // camera then drops frames up to the next key frame by design; with a source that keeps every
    // frame, a gap or a repeat in the files can only be the recorder's.
    s.backlogLimitBytes = std::numeric_limits<uint32_t>::max();
    s.delayLimitMs = 0;
  }
  return s;
}

// A camera's event lines, kept for the message of a failed check.
class KeptLines : public devicesim::EventSink {
 public:
  // Any thread.
  void line(const std::string& text) override {
    std::lock_guard lock(lock_);
    text_ += text + "\n";
  }
  // Any thread: every line so far.
  std::string text() const {
    std::lock_guard lock(lock_);
    return text_;
  }

 private:
  mutable std::mutex lock_;
  std::string text_;  // guarded by lock_
};

class Camera {
 public:
  explicit Camera(const devicesim::DeviceSettings& settings) : device_(settings, lines_) {
    std::string error;
    EXPECT_EQ(device_.start(&error), 0) << error;
  }
  // Any thread: the live scene takes its resolution-change size from the next frame on.
  void changeResolutionNow() { device_.changeResolutionNow(); }
  // Any thread: what the camera reported, for a failure message.
  std::string events() const { return "camera events:\n" + lines_.text(); }

 private:
  KeptLines lines_;
  devicesim::SimulatedDevice device_;
};

// A noting port that can hold the thread that sets one slot's status until the test lets it go.
class HoldingPort : public NotingPort {
 public:
  void holdStatus(int slot, const std::string& text) {
    std::lock_guard lock(holdLock_);
    heldSlot_ = slot;
    heldText_ = text;
    holding_ = false;
    released_ = false;
  }
  // Any thread: the holder has arrived.
  bool holding() {
    std::lock_guard lock(holdLock_);
    return holding_;
  }
  void release() {
    std::lock_guard lock(holdLock_);
    released_ = true;
    heldSlot_ = 0;
    wake_.notify_all();
  }
  void setSlotText(int slot, SlotText which, const std::string& text) override {
    {
      std::unique_lock lock(holdLock_);
      if (which == SlotText::Status && slot == heldSlot_ && text.rfind(heldText_, 0) == 0) {
        holding_ = true;
        wake_.wait_for(lock, 20s, [&] { return released_; });
      }
    }
    NotingPort::setSlotText(slot, which, text);
  }

 private:
  std::mutex holdLock_;
  std::condition_variable wake_;
  int heldSlot_ = 0;       // guarded by holdLock_
  std::string heldText_;   // guarded by holdLock_
  bool holding_ = false;   // guarded by holdLock_
  bool released_ = false;  // guarded by holdLock_
};

const std::regex kRunning(R"(Running\.\.\.\(P2P, Remote:127\.0\.0\.1:\d+\))");

class RecordingEndToEnd : public ::testing::Test {
 protected:
  RecordingEndToEnd() {
    PlayerOptions options;
    options.settings = voxa::settings::SettingsStore(settings.path());
    options.restartRandom = [](uint32_t) { return 0; };
    options.recordingDebugOut = nullptr;
    player = std::make_unique<Player>(port, options);
    player->initialize(std::nullopt);
  }
  ~RecordingEndToEnd() override {
    player->shutdown();
    port.pump(*player);
  }

  // Points `slot` at `camera` with its own recordings folder and `minutes`; returns the folder.
  std::string configure(int slot, const devicesim::DeviceSettings& camera, const std::string& minutes = "5") {
    const std::string folder = recordings.file("slot" + std::to_string(slot));
    std::filesystem::create_directories(folder);
    voxa::settings::SettingsStore store(settings.path());
    auto all = store.readAllSettings();
    all[slot - 1] = {camera.did, camera.securityCode, minutes, folder};
    EXPECT_TRUE(store.writeAllSettings(all));
    return folder;
  }
  void setMinutes(int slot, const std::string& minutes) {
    voxa::settings::SettingsStore store(settings.path());
    auto all = store.readAllSettings();
    all[slot - 1].recTime = minutes;
    ASSERT_TRUE(store.writeAllSettings(all));
  }
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    return port.runUntil(*player, done, timeout);
  }
  bool waitRunning(int slot) {
    return waitFor([&] { return std::regex_match(port.text(slot, SlotText::Status), kRunning); });
  }
  // Lets `frames` more video frames reach the recording thread of `slot`.
  bool waitFrames(int slot, uint32_t frames) {
    auto& count = player->channel(slot).recording().videoFrameCount;
    const uint32_t target = count.load() + frames;
    return waitFor([&] { return count.load() >= target; });
  }
  static std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempFolder settings;
  rt::TempFolder recordings;
  HoldingPort port;
  std::unique_ptr<Player> player;
};

TEST_F(RecordingEndToEnd, RecordsOneH264TrackOfTheStreamWithThePicturesTheCameraSent) {
  const auto camera = cameraSettings(true);
  Camera online(camera);
  const std::string folder = configure(1, camera, "0");
  player->startChannel(1);
  ASSERT_TRUE(waitRunning(1));

  // Minutes that are not 1..60: the message, nothing recorded.
  for (const char* minutes : {"0", "61", "letters"}) {
    setMinutes(1, minutes);
    player->recordChannel(1);
    EXPECT_FALSE(player->isRecording(1)) << minutes;
  }
  EXPECT_EQ(port.messageBoxes(), (std::vector<std::pair<std::string, std::string>>(
                                     3, {"Recorded file rotate duration should be 1~60!", "Tips"})));
  EXPECT_FALSE(port.armed(slotTimer(TimerKind::SlotRotation, 1)));
  ASSERT_TRUE(waitFrames(1, 10));
  EXPECT_TRUE(filesIn(folder).empty());

  setMinutes(1, "5");
  player->recordChannel(1);
  ASSERT_TRUE(player->isRecording(1));
  EXPECT_TRUE(port.controls(1).recording) << "StopRec shown in place of Record";
  EXPECT_EQ(port.period(slotTimer(TimerKind::SlotRotation, 1)), 300000);
  ASSERT_TRUE(waitFrames(1, 40));
  ASSERT_EQ(filesIn(folder).size(), 1u);
  const std::string file = filesIn(folder)[0];
  EXPECT_TRUE(std::regex_match(file, std::regex(R"(.*/slot1/Video1_\d{8}_\d{6}\.mp4)"))) << file;
  ASSERT_TRUE(port.fireTimer(*player, kClockTimer));
  EXPECT_TRUE(std::regex_match(port.text(1, SlotText::RecordingTime), std::regex(R"(R:00:0\d)")))
      << port.text(1, SlotText::RecordingTime);

  player->recordChannel(1);  // recording already: the same file goes on
  EXPECT_EQ(port.armCount(slotTimer(TimerKind::SlotRotation, 1)), 1);
  ASSERT_TRUE(waitFrames(1, 40));
  player->stopRecordChannel(1);
  EXPECT_FALSE(player->isRecording(1));
  EXPECT_FALSE(port.controls(1).recording) << "Record shown in place of StopRec";
  EXPECT_FALSE(port.armed(slotTimer(TimerKind::SlotRotation, 1)));
  ASSERT_TRUE(port.fireTimer(*player, kClockTimer));
  EXPECT_EQ(port.text(1, SlotText::RecordingTime), "");
  ASSERT_EQ(filesIn(folder), std::vector<std::string>{file});

  EXPECT_EQ(rt::streamFields(file, "codec_name,width,height,time_base"),
            (std::vector<std::string>{"codec_name=h264", "width=320", "height=240", "time_base=1/120000"}));
  const auto recorded = rt::pictureHashes(file);
  EXPECT_GE(recorded.size(), 50u);  // 80 frames from the first key frame after Record on
  EXPECT_TRUE(isRunOfClip(recorded)) << online.events();
  const auto durations = rt::sampleDurations(file);
  ASSERT_FALSE(durations.empty());
  EXPECT_EQ(durations.front(), 8000);  // the first sample: the track's default
}

TEST_F(RecordingEndToEnd, RotationGivesConsecutiveFilesWithNoFrameLostOrWrittenTwice) {
  const auto camera = cameraSettings(true);
  Camera online(camera);
  const std::string folder = configure(2, camera, "1");
  player->startChannel(2);
  ASSERT_TRUE(waitRunning(2));
  player->recordChannel(2);
  ASSERT_TRUE(waitFrames(2, 40));
  for (int rotation = 0; rotation < 2; ++rotation) {
    // The rotation timer fires now instead of after a minute.
    ASSERT_TRUE(port.fireTimer(*player, slotTimer(TimerKind::SlotRotation, 2)));
    EXPECT_EQ(port.period(slotTimer(TimerKind::SlotRotation, 2)), 60000);
    ASSERT_TRUE(waitFrames(2, 50));
  }
  player->stopRecordChannel(2);
  const auto files = filesIn(folder);
  ASSERT_EQ(files.size(), 3u);
  std::vector<std::string> all;
  for (const auto& file : files) {
    // Named by slot and local time; a second file within the same second gets a suffix.
    EXPECT_TRUE(std::regex_match(file, std::regex(R"(.*/slot2/Video2_\d{8}_\d{6}(_\d)?\.mp4)"))) << file;
    const auto pictures = rt::pictureHashes(file);
    EXPECT_GE(pictures.size(), 25u) << file;
    all.insert(all.end(), pictures.begin(), pictures.end());
  }
  EXPECT_TRUE(isRunOfClip(all)) << online.events();
}

TEST_F(RecordingEndToEnd, EveryStreamFormOfTheCameraGivesFilesThatDecodeCompletely) {
  std::array<devicesim::DeviceSettings, 4> cameras = {cameraSettings(false), cameraSettings(false),
                                                      cameraSettings(false), cameraSettings(false)};
  cameras[0].faults.shortStartCodes = true;
  cameras[1].faults.slicesPerPicture = 4;
  cameras[2].faults.seiAndAud = true;
  cameras[3].faults.resolutionChangeTo = {160, 120};  // at the moment the test chooses, below
  std::vector<std::unique_ptr<Camera>> online;
  std::array<std::string, 4> folders;
  for (int slot = 1; slot <= 4; ++slot) {
    online.push_back(std::make_unique<Camera>(cameras[slot - 1]));
    folders[slot - 1] = configure(slot, cameras[slot - 1]);
    player->startChannel(slot);
  }
  for (int slot = 1; slot <= 4; ++slot) ASSERT_TRUE(waitRunning(slot)) << slot;
  player->recordAll();
  for (int slot = 1; slot <= 4; ++slot) EXPECT_TRUE(player->isRecording(slot)) << slot;
  // Record All reaches slot 4 last, almost a second after the first: a change timed from the
  // camera's start could come before that slot's first key frame is recorded. The size changes
  // once slot 4 has recorded a key frame and more at the first size.
  ASSERT_TRUE(waitFrames(4, 30));
  online[3]->changeResolutionNow();
  ASSERT_TRUE(waitFor([&] {
    for (int slot = 1; slot <= 4; ++slot) {
      if (filesIn(folders[slot - 1]).empty()) return false;
    }
    return filesIn(folders[3]).size() == 2;  // the new resolution began a new file
  }));
  for (int slot = 1; slot <= 4; ++slot) ASSERT_TRUE(waitFrames(slot, 30));
  player->stopRecordAll();
  for (int slot = 1; slot <= 4; ++slot) {
    SCOPED_TRACE(slot);
    EXPECT_FALSE(player->isRecording(slot));
    for (const auto& file : filesIn(folders[slot - 1])) {
      const auto pictures = rt::pictureHashes(file);
      EXPECT_FALSE(pictures.empty()) << file << " does not decode cleanly";
      EXPECT_EQ(pictures.size(), rt::sampleDurations(file).size())
          << file << ": a sample without its picture";
    }
  }
  const auto changed = filesIn(folders[3]);
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(rt::streamFields(changed[0], "width,height"),
            (std::vector<std::string>{"width=320", "height=240"}));
  EXPECT_EQ(rt::streamFields(changed[1], "width,height"),
            (std::vector<std::string>{"width=160", "height=120"}));
}

TEST_F(RecordingEndToEnd, ALostSessionClosesTheFileAndTheReconnectionRecordsANewOne) {
  auto camera = cameraSettings(true);
  camera.faults.closeAfterS = 3;
  auto online = std::make_unique<Camera>(camera);
  const std::string folder = configure(3, camera);
  player->startChannel(3);
  ASSERT_TRUE(waitRunning(3));
  player->recordChannel(3);
  ASSERT_TRUE(waitFor([&] { return port.armed(slotTimer(TimerKind::SlotRestart, 3)); }))
      << "the session ends and a restart is armed";
  EXPECT_FALSE(player->isRecording(3));
  EXPECT_TRUE(player->channel(3).resumeRecording());
  ASSERT_EQ(filesIn(folder).size(), 1u);
  const auto first = rt::pictureHashes(filesIn(folder)[0]);
  EXPECT_TRUE(isRunOfClip(first)) << "closed and playable\n" << online->events();

  online.reset();
  camera.faults.closeAfterS = 0;
  online = std::make_unique<Camera>(camera);
  ASSERT_TRUE(port.fireTimer(*player, slotTimer(TimerKind::SlotRestart, 3)));
  ASSERT_TRUE(waitRunning(3));
  ASSERT_TRUE(waitFor([&] { return player->isRecording(3); }));
  ASSERT_TRUE(waitFrames(3, 30));
  player->stopRecordChannel(3);
  const auto files = filesIn(folder);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(rt::pictureHashes(files[0]), first);
  EXPECT_TRUE(isRunOfClip(rt::pictureHashes(files[1]))) << online->events();
}

TEST_F(RecordingEndToEnd, ShutdownClosesARecordingThatAConnectionResumesMeanwhile) {
  const auto camera = cameraSettings(true);
  Camera online(camera);
  const std::string folder = configure(4, camera);
  player->channel(4).setResumeRecording(true);  // as after a lost session
  // The connection thread is held just before its resume step while the window shuts down.
  port.holdStatus(4, "Running...(P2P, Remote:127.0.0.1:");
  player->startChannel(4);
  ASSERT_TRUE(waitFor([&] { return port.holding(); }));
  std::thread release([&] {
    // Let go once the window thread is inside shutdown and has told the procedure to end.
    while (!player->channel(4).cancellation().cancelled()) std::this_thread::sleep_for(5ms);
    port.release();
  });
  player->shutdown();
  release.join();
  EXPECT_FALSE(player->isRecording(4));
  for (const auto& file : filesIn(folder)) EXPECT_FALSE(rt::pictureHashes(file).empty()) << file;
}

TEST_F(RecordingEndToEnd, ARestartTickDuringAConnectionProcedureIsDeferredNotDropped) {
  auto camera = cameraSettings(true);
  camera.faults.closeAfterS = 2;
  auto online = std::make_unique<Camera>(camera);
  configure(1, camera);
  player->startChannel(1);
  ASSERT_TRUE(waitRunning(1));
  ASSERT_TRUE(waitFor([&] { return port.armed(slotTimer(TimerKind::SlotRestart, 1)); }))
      << "the session ends and a restart is armed";
  online.reset();  // offline: the next attempt fails

  // The user starts the slot by hand; its procedure is held while the restart tick comes.
  port.holdStatus(1, "Connecting...");
  player->startChannel(1);
  ASSERT_TRUE(waitFor([&] { return port.holding(); }));
  const int armsBefore = port.armCount(slotTimer(TimerKind::SlotRestart, 1));
  ASSERT_TRUE(port.fireTimer(*player, slotTimer(TimerKind::SlotRestart, 1)));
  EXPECT_TRUE(port.armed(slotTimer(TimerKind::SlotRestart, 1)))
      << "the tick waits for the procedure instead of being dropped";
  EXPECT_EQ(port.armCount(slotTimer(TimerKind::SlotRestart, 1)), armsBefore + 1);
  port.release();
  ASSERT_TRUE(waitFor([&] { return !player->procedureRunning(1); }));
  EXPECT_EQ(port.text(1, SlotText::Status).rfind("Failed...(", 0), 0u) << port.text(1, SlotText::Status);

  camera.faults.closeAfterS = 0;
  online = std::make_unique<Camera>(camera);
  ASSERT_TRUE(port.fireTimer(*player, slotTimer(TimerKind::SlotRestart, 1)));
  ASSERT_TRUE(waitRunning(1)) << "the deferred restart brought the slot back";

  // A Stop voids the pending restart: a tick that comes after it starts nothing.
  player->stopChannel(1);
  ASSERT_TRUE(waitFor([&] { return !player->procedureRunning(1); }));
  EXPECT_FALSE(port.armed(slotTimer(TimerKind::SlotRestart, 1)));
}

}  // namespace
}  // namespace voxa::app::testing
