// What a person watching sees and hears, end to end: real simulated cameras over the real
// transport, their pictures in the canvas cells, single view and the idle repaint tick, the
// snapshot commands, and two cameras' sound through a PulseAudio server the test starts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QImage>
#include <cmath>
#include <fstream>
#include <numbers>

#include "core_test_support.h"
#include "devicesim/simulated_device.h"
#include "h264_encoder.h"
#include "media/pulse_wave_output.h"
#include "media/video_canvas.h"
#include "p2p/p2p_api.h"
#include "p2p/testing/test_server.h"
#include "pulse_server.h"
#include "tone_power.h"
#include "transport_environment.h"

namespace voxa::app::testing {
namespace {

using voxa::testing::TransportEnvironment;

using voxa::testing::QuietSink;

struct Rgb {
  uint8_t r, g, b;
};
// Indexed by slot - 1. Every two colours differ by at least 160 in some channel, so with a
// tolerance of 30 no pixel can pass for two slots: slots 1 and 4 differ only in green, 40 against
// 200.
constexpr Rgb kColours[4] = {{220, 40, 40}, {40, 200, 40}, {40, 40, 220}, {220, 200, 40}};

// An Annex-B file of one flat colour, as a camera's file source loops it.
std::string colourFile(const std::string& folder, int slot, Rgb colour) {
  voxa::testing::H264Encoder encoder(320, 240, false, 10);
  voxa::testing::RgbImage image{320, 240, std::vector<uint8_t>(320 * 240 * 3)};
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) image.set(x, y, colour.r, colour.g, colour.b);
  const std::string path = folder + "/camera" + std::to_string(slot) + ".h264";
  std::ofstream out(path, std::ios::binary);
  // The same image is encoded twenty times and the units are appended in order. The stream closes
  // as the function returns, so the file is complete before a camera opens it.
  for (int i = 0; i < 20; ++i) {
    const auto unit = encoder.encode(image);
    out.write(reinterpret_cast<const char*>(unit.data()), static_cast<std::streamsize>(unit.size()));
  }
  return path;
}

class Camera {
 public:
  // Takes the settings by value, so the secret from the server goes into this copy and the
  // caller's stays unset. TransportEnvironment::server must already exist. ASSERT macros cannot be
  // used in a constructor, so a failed start is only recorded and the test goes on.
  explicit Camera(devicesim::DeviceSettings settings) {
    settings.secret = TransportEnvironment::server->addDevice(settings.did);
    device_ = std::make_unique<devicesim::SimulatedDevice>(settings, sink_);
    std::string error;
    EXPECT_EQ(device_->start(&error), 0) << error;
  }

 private:
  // Declared before device_, which is handed this sink: members are destroyed in reverse order, so
  // the sink outlives the device.
  QuietSink sink_;
  std::unique_ptr<devicesim::SimulatedDevice> device_;
};

// Gives each camera its own id, since the tests of one process register with the same server. In
// process 123456 the first two are LIVE-3456-0 and LIVE-3456-1.
std::string freshDid() {
  static std::atomic<int> counter{0};
  return "LIVE-" + std::to_string(::getpid() % 10000) + "-" + std::to_string(counter.fetch_add(1));
}

// Compares one pixel channel by channel; the tolerance absorbs what lossy video coding does to a
// flat colour. Rows are packed without padding and bytes run blue, green, red: in a picture 1071
// wide, (100, 100) starts at byte (100 * 1071 + 100) * 3 = 321600. The point must lie inside the
// picture.
bool near(const media::Picture& p, int x, int y, Rgb want, int tolerance = 30) {
  const uint8_t* at =
      &p.bgr[(static_cast<size_t>(y) * static_cast<size_t>(p.width) + static_cast<size_t>(x)) * 3];
  return std::abs(at[2] - want.r) <= tolerance && std::abs(at[1] - want.g) <= tolerance &&
         std::abs(at[0] - want.b) <= tolerance;
}

class LiveView : public ::testing::Test {
 protected:
  // A camera on `slot` that loops a flat picture of the slot's colour.
  void cameraOnSlot(int slot, devicesim::AudioCoding audio = devicesim::AudioCoding::None, int toneHz = 440) {
    devicesim::DeviceSettings s;
    s.did = freshDid();
    s.securityCode = "letmein";
    s.size = {320, 240};
    s.fps = 25;
    // The slot must be 1 to 4, the range of kColours. The file has to exist before the Camera
    // below is built, because that starts the device.
    s.h264File = colourFile(files_.path(), slot, kColours[slot - 1]);
    s.audio = audio;
    s.toneHz = toneHz;
    cameras_.push_back(std::make_unique<Camera>(s));
    writeSlot(rig.settings.path(), slot, s.did, s.securityCode);
  }
  // Reads all slots and writes them back with one folder changed, so the other settings survive.
  // The snapshot test calls this before cameraOnSlot, whose writeSlot must therefore leave the
  // folder alone.
  void writeFolder(int slot, const std::string& folder) {
    voxa::settings::SettingsStore store(rig.settings.path());
    auto all = store.readAllSettings();
    all[slot - 1].saveFilePath = folder;
    ASSERT_TRUE(store.writeAllSettings(all));
  }
  // Counts from the pictures already seen: after 7 pictures, more = 2 waits for the 9th. Callers
  // ask for 2 after a layout change because the first may still belong to the old layout.
  bool waitPictures(int slot, int more = 1) {
    const int target = rig.port.pictureCount(slot) + more;
    return rig.waitFor([&] { return rig.port.pictureCount(slot) >= target; });
  }
  // Window thread: one 200 ms tick; true when it put the idle picture back.
  bool idleTick() {
    const uint64_t before = rig.player->canvas().generation();
    const auto layersBefore = rig.player->canvas().frame().layers.size();
    rig.port.fireTimer(*rig.player, kIdleRepaintTimer);
    const auto frame = rig.player->canvas().frame();
    // All three conditions are needed: a changed generation shows the tick did something, no
    // layers shows the pictures are gone, and layers beforehand rule out a canvas that was idle
    // already.
    return frame.generation != before && frame.layers.empty() && layersBefore > 0;
  }

  // Members are destroyed from the last up: the cameras first, then the rig, and last the folder
  // whose files the cameras loop.
  TempFolder files_;
  CoreRig rig;
  std::vector<std::unique_ptr<Camera>> cameras_;
};

TEST_F(LiveView, FourCamerasLandInTheirCellsAndOneFillsTheArea) {
  for (int slot = 1; slot <= 4; ++slot) cameraOnSlot(slot);
  for (int slot = 1; slot <= 4; ++slot) rig.player->startChannel(slot);
  for (int slot = 1; slot <= 4; ++slot) ASSERT_TRUE(waitPictures(slot)) << rig.status(slot);
  rig.port.fireTimer(*rig.player, kIdleRepaintTimer);  // four run now: the 2x2 layout
  for (int slot = 1; slot <= 4; ++slot) ASSERT_TRUE(waitPictures(slot, 2));
  const media::Picture image = rig.player->canvas().compose();
  for (int slot = 1; slot <= 4; ++slot) {
    const media::Rect cell = media::cellRect(slot, 1071, 609);
    // Two opposite corners, 10 pixels in, and the centre: a picture that is shifted or too small
    // for its cell misses at least one.
    for (auto [dx, dy] :
         {std::pair{10, 10}, {cell.width / 2, cell.height / 2}, {cell.width - 10, cell.height - 10}}) {
      EXPECT_TRUE(near(image, cell.x + dx, cell.y + dy, kColours[slot - 1])) << "slot " << slot;
    }
  }

  // Slots 2 to 4 stop: the next tick wipes the area and slot 1's pictures fill all of it.
  for (int slot = 2; slot <= 4; ++slot) rig.player->stopChannel(slot);
  // The tick picks the layout from the slots still running, so all three must be idle first; slot
  // 1 with one other would keep the quarters.
  for (int slot = 2; slot <= 4; ++slot) ASSERT_TRUE(rig.waitIdle(slot));
  EXPECT_TRUE(idleTick());
  ASSERT_TRUE(waitPictures(1, 2));
  const media::Picture alone = rig.player->canvas().compose();
  // In the 1071x609 area the middle column is 535 and the middle row 304, so the first two points
  // lie on the cross. The other two lie in quarters that belonged to slots 4 and 2.
  for (auto [x, y] : {std::pair{535, 100}, {100, 304}, {1000, 600}, {700, 200}}) {
    EXPECT_TRUE(near(alone, x, y, kColours[0])) << "the idle cross is covered at " << x << "," << y;
  }
}

TEST_F(LiveView, SingleViewLeavesWithinOneTickAndWhenItsSlotStops) {
  cameraOnSlot(1);
  cameraOnSlot(2);
  rig.player->startChannel(1);
  rig.player->startChannel(2);
  ASSERT_TRUE(waitPictures(1));
  ASSERT_TRUE(waitPictures(2));
  rig.port.fireTimer(*rig.player, kIdleRepaintTimer);
  rig.player->videoAreaDoubleClicked(800, 100);  // slot 2's quarter
  EXPECT_TRUE(rig.player->layout().singleView());
  EXPECT_EQ(rig.player->layout().selectedSlot(), 2);
  ASSERT_TRUE(waitPictures(2, 2));
  // Slot 1 goes on receiving pictures while hidden. Waiting for two of them gives them the chance
  // to show up wrongly at (100, 100), which is in slot 1's own quarter.
  ASSERT_TRUE(waitPictures(1, 2));
  EXPECT_TRUE(near(rig.player->canvas().compose(), 100, 100, kColours[1])) << "slot 2 fills the area";

  rig.player->videoAreaDoubleClicked(5, 5);  // any double-click leaves single view
  EXPECT_FALSE(rig.player->layout().singleView());
  ASSERT_TRUE(waitPictures(1, 2));
  EXPECT_TRUE(idleTick()) << "the first 2x2 picture asked for the idle picture";
  ASSERT_TRUE(waitPictures(1, 2));
  ASSERT_TRUE(waitPictures(2, 2));
  const media::Picture cells = rig.player->canvas().compose();
  EXPECT_TRUE(near(cells, 100, 100, kColours[0]));
  EXPECT_TRUE(near(cells, 800, 100, kColours[1]));
  // This point is in the lower left quarter, where no camera runs, so it must be exactly black:
  // any remnant of slot 2's large picture would show here.
  EXPECT_TRUE(near(cells, 100, 400, {0, 0, 0}, 0)) << "the large picture is gone";

  rig.player->videoAreaDoubleClicked(100, 100);
  EXPECT_EQ(rig.player->layout().selectedSlot(), 1);
  rig.player->stopChannel(2);
  ASSERT_TRUE(rig.waitIdle(2));
  EXPECT_TRUE(rig.player->layout().singleView()) << "another slot's stop keeps single view";
  rig.player->stopChannel(1);
  ASSERT_TRUE(rig.waitIdle(1));
  EXPECT_FALSE(rig.player->layout().singleView()) << "its own slot's stop leaves it";
  rig.player->videoAreaDoubleClicked(100, 100);
  EXPECT_FALSE(rig.player->layout().singleView()) << "a stopped slot cannot be chosen";
}

TEST_F(LiveView, SnapshotCommandsSaveTheNextPictureOfRunningSlots) {
  TempFolder shots;
  for (int slot = 1; slot <= 4; ++slot) writeFolder(slot, shots.path() + "/slot" + std::to_string(slot));
  // Nothing runs: "Snapshot all" asks for nothing.
  rig.player->snapshotAll();
  for (int slot = 1; slot <= 4; ++slot) EXPECT_FALSE(rig.player->snapshotPending(slot));

  cameraOnSlot(1);
  cameraOnSlot(3);
  rig.player->startChannel(1);
  rig.player->startChannel(3);
  ASSERT_TRUE(waitPictures(1));
  ASSERT_TRUE(waitPictures(3));
  for (int slot : {1, 3}) std::filesystem::create_directories(shots.path() + "/slot" + std::to_string(slot));
  rig.player->snapshotAll();
  // The flag stays up until a picture has been saved. The files are listed as soon as it drops, so
  // the player must finish writing before clearing it.
  EXPECT_TRUE(rig.player->snapshotPending(1));
  EXPECT_FALSE(rig.player->snapshotPending(2)) << "only running slots";
  EXPECT_TRUE(rig.player->snapshotPending(3));
  ASSERT_TRUE(
      rig.waitFor([&] { return !rig.player->snapshotPending(1) && !rig.player->snapshotPending(3); }));
  for (int slot : {1, 3}) {
    const std::string folder = shots.path() + "/slot" + std::to_string(slot);
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(folder)) files.push_back(e.path());
    // Pictures keep arriving after the save, so a single file shows that one request takes one
    // picture.
    ASSERT_EQ(files.size(), 1u) << folder;
    EXPECT_EQ(files[0].filename().string().substr(0, 7), "Video" + std::to_string(slot) + "_");
    // 54 + 230400 = 230454 bytes: the picture is stored at the camera's own 320x240, not at the
    // size of its cell.
    EXPECT_EQ(std::filesystem::file_size(files[0]), 54u + 320u * 240u * 3u);
    QImage saved(QString::fromStdString(files[0].string()));
    // An image that fails to load has width 0, so this stops the test before a pixel is read from
    // it.
    ASSERT_EQ(saved.width(), 320);
    const QRgb c = saved.pixel(160, 120);
    EXPECT_NEAR(qRed(c), kColours[slot - 1].r, 30);
    EXPECT_NEAR(qGreen(c), kColours[slot - 1].g, 30);
    EXPECT_NEAR(qBlue(c), kColours[slot - 1].b, 30);
  }

  // The Snapshot button works whether or not the slot runs: slot 2's request waits.
  rig.player->snapshot(2);
  EXPECT_TRUE(rig.player->snapshotPending(2));
}

// Power of `frequency` in samples [from, from + count), relative to full scale.
TEST(LiveSound, TwoCamerasPlayAtOnceAtRealSpeed) {
  voxa::testing::PulseServer sound;
  ASSERT_TRUE(sound.ready()) << sound.log();
  TempFolder settings, files;
  // The player gets a plain pointer to this output, so the output is declared first and outlives
  // it, as the sound server outlives both.
  media::PulseWaveOutput output(sound.address());
  NotingPort port;
  PlayerOptions options;
  options.settings = voxa::settings::SettingsStore(settings.path());
  options.soundOutput = &output;
  auto player = std::make_unique<Player>(port, options);
  player->initialize(std::nullopt);
  EXPECT_TRUE(port.messageBoxes().empty());

  std::vector<std::unique_ptr<Camera>> cameras;
  // A 100 ms window holds 50 whole cycles of 500 Hz and 125 of 1250 Hz, so neither tone leaks into
  // the other's measurement. 1250 is no multiple of 500, so overtones of the low tone cannot pass
  // for the high one.
  const int tones[2] = {500, 1250};
  for (int slot = 1; slot <= 2; ++slot) {
    devicesim::DeviceSettings s;
    s.did = freshDid();
    s.securityCode = "letmein";
    s.size = {160, 120};
    s.fps = 10;
    s.audio = devicesim::AudioCoding::Adpcm;
    s.toneHz = tones[slot - 1];
    cameras.push_back(std::make_unique<Camera>(s));
    writeSlot(settings.path(), slot, s.did, s.securityCode);
    player->startChannel(slot);
  }
  ASSERT_TRUE(port.runUntil(
      *player, [&] { return port.pictureCount(1) > 0 && port.pictureCount(2) > 0; }, 15s));
  // The condition is never true, so this simply keeps the player's events running for the full
  // second.
  port.runUntil(
      *player, [] { return false; }, 1s);  // both sounds under way

  voxa::testing::MonitorRecorder recorder(sound);
  ASSERT_TRUE(recorder.started());
  port.runUntil(
      *player, [] { return false; }, 3s);
  const std::vector<int16_t> s = recorder.stop(3.0);
  int low = 0, high = 0, both = 0, windows = 0;
  // Only full windows of 800 samples count, at most 30 of them: 24000 samples, or 3 seconds at
  // 8000 a second.
  for (size_t from = 0; from + 800 <= s.size() && windows < 30; from += 800, ++windows) {
    const bool hasLow = voxa::testing::tonePower(s, from, 800, tones[0]) > 0.001;
    const bool hasHigh = voxa::testing::tonePower(s, from, 800, tones[1]) > 0.001;
    low += hasLow;
    high += hasHigh;
    both += hasLow && hasHigh;
  }
  std::cout << tones[0] << " Hz in " << low << ", " << tones[1] << " Hz in " << high << ", both in " << both
            << " of " << windows << " windows of 100 ms\n";
  // Each camera's sound keeps up with real time: a slot waiting behind the other would leave
  // both tones together in hardly any window. A loaded machine (sanitizers, two tests at once) may
  // miss a few windows to underruns, which says nothing about the player, so a third may go.
  EXPECT_GE(both, windows * 2 / 3);
  player->shutdown();
  // Handles whatever shutdown left queued in the port while the player still exists.
  port.pump(*player);
}

}  // namespace
}  // namespace voxa::app::testing
