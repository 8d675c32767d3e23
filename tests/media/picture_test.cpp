// The video area: layout rules at the idle picture's size, the canvas the window paints, the
// picture path from real H.264 into the canvas with snapshots, and the BMP files (read back by
// Qt's image reader).
#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

#include "h264_encoder.h"
#include "media/picture_path.h"
#include "media/snapshot.h"
#include "media/video_canvas.h"
#include "media/video_layout.h"
#include "protocol/packet.h"
#include "temp_folder.h"

namespace voxa::media {
namespace {

namespace fs = std::filesystem;
using testing::H264Encoder;
using testing::RgbImage;

// Blue comes first, as in Picture::bgr, so the RGB red (220, 30, 30) is expected as {30, 30, 220}.
// Plain ints let tests write values such as slot * 40 without a narrowing error.
struct Bgr {
  int b, g, r;
};

Bgr pixel(const Picture& p, int x, int y) {
  // Rows are packed without padding, unlike those in a BMP file, so the offset is (y * width + x)
  // * 3.
  const uint8_t* at =
      &p.bgr[(static_cast<size_t>(y) * static_cast<size_t>(p.width) + static_cast<size_t>(x)) * 3];
  return {at[0], at[1], at[2]};
}

// The default tolerance absorbs what lossy encoding, YUV conversion and scaling change. Tests pass
// 0 where the pixels never went through the encoder and must match exactly.
bool near(Bgr got, Bgr want, int tolerance = 24) {
  return std::abs(got.b - want.b) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
         std::abs(got.r - want.r) <= tolerance;
}

std::shared_ptr<Picture> solid(int w, int h, Bgr c) {
  auto p = std::make_shared<Picture>();
  p->width = w;
  p->height = h;
  p->bgr.resize(static_cast<size_t>(w * h * 3));
  for (size_t i = 0; i < p->bgr.size(); i += 3) {
    p->bgr[i] = static_cast<uint8_t>(c.b);
    p->bgr[i + 1] = static_cast<uint8_t>(c.g);
    p->bgr[i + 2] = static_cast<uint8_t>(c.r);
  }
  return p;
}

using voxa::testing::TempFolder;

TEST(VideoLayoutTest, CellsOfTheIdleArea) {
  // Slots run row by row with a gap of 5 pixels: 533 + 5 = 538 and 538 + 533 = 1071 across, 302 +
  // 5 = 307 and 307 + 302 = 609 down.
  const Rect expected[] = {{0, 0, 533, 302}, {538, 0, 533, 302}, {0, 307, 533, 302}, {538, 307, 533, 302}};
  for (int slot = 1; slot <= 4; ++slot) EXPECT_EQ(cellRect(slot, 1071, 609), expected[slot - 1]) << slot;
  // Slots outside 1 to 4 get an empty rectangle, not a clamped one.
  EXPECT_TRUE(cellRect(0, 1071, 609).empty());
  EXPECT_TRUE(cellRect(5, 1071, 609).empty());
}

TEST(VideoLayoutTest, DestinationFollowsRunningCountAndSingleView) {
  const Rect whole{0, 0, 1071, 609};
  VideoLayout layout;
  struct Case {
    int running;
    int singleSlot;  // 0: 2x2
    int slot;
    Rect rect;
    bool draw;
  };
  // The cases share one layout, so each row must set both the running count and the view mode;
  // otherwise single view from one row would leak into the next.
  const Case cases[] = {
      {0, 0, 3, whole, true},
      {1, 0, 4, whole, true},  // fewer than two run: the whole area, any slot
      {2, 0, 2, cellRect(2, 1071, 609), true},
      {4, 0, 4, cellRect(4, 1071, 609), true},
      {3, 2, 2, whole, true},
      {3, 2, 1, whole, false},  // single view: only its slot is drawn
  };
  for (const Case& c : cases) {
    // The tick is how the layout learns the running count; destination() takes no count of its
    // own.
    layout.onIdleTick(c.running);
    if (c.singleSlot != 0)
      layout.enterSingleView(c.singleSlot);
    else
      layout.leaveSingleView();
    const Destination d = layout.destination(c.slot, 1071, 609);
    EXPECT_EQ(d.rect, c.rect) << "running " << c.running << " slot " << c.slot;
    EXPECT_EQ(d.draw, c.draw) << "running " << c.running << " slot " << c.slot;
  }
}

TEST(VideoLayoutTest, IdleTickRepaintsOnCountChangeAndAfterSingleViewIsLeft) {
  VideoLayout layout;
  // A new layout already stands at a count of 0, so a first tick with 0 is no change.
  EXPECT_FALSE(layout.onIdleTick(0));
  EXPECT_TRUE(layout.onIdleTick(2)) << "count changed";
  EXPECT_FALSE(layout.onIdleTick(2));
  layout.enterSingleView(1);
  // Called for its effect, not its result: the layout notes that a picture was placed in single
  // view.
  layout.destination(1, 1071, 609);
  EXPECT_FALSE(layout.onIdleTick(2)) << "single view itself wipes nothing";
  layout.slotStopped(2);
  EXPECT_TRUE(layout.singleView()) << "another slot stopping keeps single view";
  layout.slotStopped(1);
  EXPECT_FALSE(layout.singleView());
  EXPECT_EQ(layout.selectedSlot(), 0);
  EXPECT_FALSE(layout.onIdleTick(2)) << "the large picture stays until a cell is drawn";
  // The first destination asked for after single view ends sets the repaint mark. The tick below
  // returns true with an unchanged count because of it, and clears it.
  layout.destination(3, 1071, 609);
  EXPECT_TRUE(layout.repaintRequested());
  EXPECT_TRUE(layout.onIdleTick(2)) << "the first 2x2 picture asks for the idle picture";
  layout.destination(3, 1071, 609);
  EXPECT_FALSE(layout.onIdleTick(2)) << "the mark is used once";
}

TEST(VideoCanvasTest, IdlePictureHasTheGreenCross) {
  const Picture idle = VideoCanvas::idlePicture(1071, 609);
  const Bgr green{0, 255, 0}, black{0, 0, 0};
  // The gap between the columns covers x 533 to 537, and just 535 and 536 are green. Row 100 is
  // well above the horizontal bar, so it does not disturb the check.
  for (int x : {0, 534, 537, 1070}) EXPECT_TRUE(near(pixel(idle, x, 100), black, 0)) << x;
  for (int x : {535, 536}) EXPECT_TRUE(near(pixel(idle, x, 100), green, 0)) << x;
  // Likewise the gap between the rows covers y 302 to 306, with green on 304 and 305.
  for (int y : {303, 306}) EXPECT_TRUE(near(pixel(idle, 100, y), black, 0)) << y;
  for (int y : {304, 305}) EXPECT_TRUE(near(pixel(idle, 100, y), green, 0)) << y;
  VideoCanvas canvas;
  // A canvas nobody has drawn on composes to the idle picture, so the window has something to
  // paint from the start.
  const Picture composed = canvas.compose();
  EXPECT_EQ(composed.bgr, idle.bgr);
}

TEST(VideoCanvasTest, NewestPictureOfEachPlaceOnTopUntilTheIdleRepaint) {
  VideoCanvas canvas;
  std::vector<std::pair<int, uint32_t>> changes;
  // Records each accepted change in order; the indexes checked further down count from the first
  // draw.
  canvas.setChangeListener([&](int slot, uint32_t stamp) { changes.emplace_back(slot, stamp); });
  const Rect whole{0, 0, 1071, 609};
  // Taken once and passed to the draws below, as a reader does that laid its picture out before
  // drawing. It stays valid until putIdlePicture().
  const uint64_t epoch = canvas.epoch();
  canvas.draw(whole, solid(1071, 609, {200, 0, 0}), 1, 0, epoch);  // large picture of single view
  canvas.draw(cellRect(2, 1071, 609), solid(533, 302, {0, 0, 200}), 2, 0, epoch);
  canvas.draw(cellRect(2, 1071, 609), solid(533, 302, {0, 200, 200}), 2, 4321, epoch);  // newer replaces
  Picture image = canvas.compose();
  EXPECT_TRUE(near(pixel(image, 700, 100), {0, 200, 200}, 0));
  EXPECT_TRUE(near(pixel(image, 100, 100), {0, 0, 0}, 0)) << "a picture partly overlapped goes whole";
  EXPECT_TRUE(near(pixel(image, 535, 100), {0, 255, 0}, 0)) << "the gap shows the idle picture";
  // Three draws leave one layer: the first cell picture removed the whole-area one it overlapped,
  // and the second replaced the first in the same place.
  EXPECT_EQ(canvas.frame().layers.size(), 1u);
  canvas.draw(cellRect(1, 1071, 609), solid(533, 302, {9, 9, 9}), 1, 0, epoch);
  EXPECT_EQ(canvas.frame().layers.size(), 2u) << "cells side by side stay";

  canvas.draw(whole, solid(100, 50, {1, 2, 3}), 1, 0, epoch);  // covers and drops both
  EXPECT_EQ(canvas.frame().layers.size(), 1u);
  EXPECT_TRUE(near(pixel(canvas.compose(), 1000, 600), {1, 2, 3}, 0)) << "another size is stretched";
  canvas.drawBlack(whole, 4, epoch);
  EXPECT_TRUE(near(pixel(canvas.compose(), 600, 400), {0, 0, 0}, 0));

  // The generation rises with the repaint, while the epoch is what decides whether an earlier
  // layout may still draw.
  const uint64_t before = canvas.generation();
  canvas.putIdlePicture();
  EXPECT_GT(canvas.generation(), before);
  EXPECT_NE(canvas.epoch(), epoch);
  EXPECT_EQ(canvas.compose().bgr, VideoCanvas::idlePicture(1071, 609).bgr);
  // Five draws, one black fill and the idle picture make seven changes. Index 2 is the third draw,
  // the one stamped 4321.
  ASSERT_EQ(changes.size(), 7u);
  EXPECT_EQ(changes[2], (std::pair<int, uint32_t>{2, 4321}));
  EXPECT_EQ(changes[6], (std::pair<int, uint32_t>{0, 0})) << "the idle picture";

  // Laid out before the idle repaint: refused, nothing changes.
  EXPECT_FALSE(canvas.draw(whole, solid(1071, 609, {7, 7, 7}), 1, 0, epoch));
  EXPECT_FALSE(canvas.drawBlack(cellRect(3, 1071, 609), 3, epoch));
  // Refused draws must not reach the listener either, or the window would be told of a change that
  // did not happen.
  EXPECT_EQ(changes.size(), 7u);
  EXPECT_EQ(canvas.compose().bgr, VideoCanvas::idlePicture(1071, 609).bgr);
  // The same kind of picture is accepted once it carries the current epoch.
  EXPECT_TRUE(canvas.draw(cellRect(3, 1071, 609), solid(533, 302, {7, 7, 7}), 3, 0, canvas.epoch()));
}

TEST(VideoCanvasTest, ReadersDrawWhileTheWindowPaints) {
  VideoCanvas canvas;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int slot = 1; slot <= 4; ++slot) {
    // The slot is captured by value because the loop variable moves on while the thread runs; the
    // rest is shared by reference.
    readers.emplace_back([&, slot] {
      const Rect rect = cellRect(slot, 1071, 609);
      for (int i = 0; i < 300 && !stop.load(); ++i)
        canvas.draw(rect, solid(rect.width, rect.height, {slot * 40, i % 256, 0}), slot, 0, canvas.epoch());
    });
  }
  int paints = 0;
  for (; paints < 50; ++paints) {
    const Picture image = canvas.compose();
    // Each composed picture must have the full size, whatever the readers are drawing at that
    // moment.
    ASSERT_EQ(image.bgr.size(), 1071u * 609u * 3u);
    // Changes the epoch in the middle of the drawing, at paints 0, 10, 20, 30 and 40. A reader
    // that fetched its epoch just before may be refused, which is why the readers ignore the
    // result of draw().
    if (paints % 10 == 0) canvas.putIdlePicture();
  }
  stop = true;
  for (auto& r : readers) r.join();
  // What the threads drew last depends on timing, so the canvas is reset and drawn once more from
  // this thread to get colours that can be checked.
  canvas.putIdlePicture();
  for (int slot = 1; slot <= 4; ++slot)
    canvas.draw(cellRect(slot, 1071, 609), solid(533, 302, {slot * 40, 0, 0}), slot, 0, canvas.epoch());
  const Picture image = canvas.compose();
  for (int slot = 1; slot <= 4; ++slot) {
    const Rect r = cellRect(slot, 1071, 609);
    EXPECT_TRUE(near(pixel(image, r.x + 10, r.y + 10), {slot * 40, 0, 0}, 0)) << slot;
  }
}

TEST(LagGuardTest, CatchesUpAtTheNextKeyFrameOnTime) {
  struct Packet {
    uint32_t arrival;
    uint32_t timestamp;
    bool key;
    bool decoded;
  };
  // Camera clock far from ours; frames every 40 ms, a key frame every 10.
  const uint32_t offset = 0xFFFF0000u;
  // The lags noted in the rows take the first packet as on time: arrival 100 stands for the
  // offset. The packet with offset + 80 was thus due at 180, and arriving at 500 makes it 320 ms
  // late.
  const Packet packets[] = {
      {100, offset + 0, true, true},     {140, offset + 40, false, true},
      {500, offset + 80, false, true},                             // 320 ms behind: still decoded
      {900, offset + 120, false, false},                           // 680 ms behind: passed over
      {910, offset + 160, false, false},                           // backlog drains fast
      {920, offset + 200, true, false},                            // key frame but still 620 ms behind
      {930, offset + 600, false, false},                           // on time again, but no key frame yet
      {940, offset + 800, true, true},                             // on-time key frame: decoding resumes
      {980, offset + 840, false, true},  {1000, 100, true, true},  // the camera's clock restarted
      {1040, 140, false, true},
  };
  // One guard sees the rows in order, as each answer depends on the packets before it.
  LagGuard guard;
  for (const Packet& p : packets) {
    EXPECT_EQ(guard.admit(p.arrival, p.timestamp, p.key), p.decoded) << "arrival " << p.arrival;
  }
  // The packets arriving at 900, 910, 920 and 930; the one at 930 is just 230 ms late but is not a
  // key frame, so decoding cannot restart there.
  EXPECT_EQ(guard.passedOver(), 4u);
}

TEST(LagGuardTest, FollowsSlowClockDriftWithoutDropping) {
  LagGuard guard;
  // The camera's clock runs 1 % slow for ten minutes: 6 s of drift, never a lag.
  for (uint32_t i = 0; i < 15000; ++i) {
    // The delay grows by 1 ms per 100 ms of video. The last packet has t = 599960 and arrives 5999
    // ms after it, so a guard that kept its first reference would see a lag of 6 s.
    const uint32_t t = i * 40;
    ASSERT_TRUE(guard.admit(t + t / 100, t, i % 50 == 0)) << i;
  }
}

// Real H.264 from two cameras through the picture path into the canvas, with snapshots.
class PicturePathTest : public ::testing::Test {
 protected:
  static constexpr int kWidth = 640, kHeight = 360;
  // The picture is plain apart from the square, so a sampled point tells which camera drew it, and
  // a flipped picture would move the white corner.
  static RgbImage flat(uint8_t r, uint8_t g, uint8_t b) {
    RgbImage image{kWidth, kHeight, std::vector<uint8_t>(kWidth * kHeight * 3)};
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) image.set(x, y, r, g, b);
    // A white square in the top-left corner shows orientation.
    for (int y = 0; y < 60; ++y)
      for (int x = 0; x < 60; ++x) image.set(x, y, 235, 235, 235);
    return image;
  }
  void SetUp() override {
    ASSERT_TRUE(decoder1_.open());
    ASSERT_TRUE(decoder2_.open());
  }
  // Builds a packet with its header in the clear: codec at byte 0, byte 3 set to 0 for a key frame
  // and 1 otherwise, payload length at 8 and timestamp at 12, little-endian. Each call advances
  // the camera's encoder, and later pictures may be predicted from earlier ones, so packets belong
  // in the path in the order they were made.
  std::vector<uint8_t> packet(H264Encoder& encoder, const RgbImage& image, uint32_t timestamp) {
    const auto unit = encoder.encode(image);
    auto bytes = testing::withMediaHeader(unit, 0);
    protocol::writeLe16(&bytes[0], protocol::CODEC_H264);
    bytes[3] = testing::isKeyFrame(unit) ? 0 : 1;
    protocol::writeLe32(&bytes[8], static_cast<uint32_t>(unit.size()));
    protocol::writeLe32(&bytes[12], timestamp);
    return bytes;
  }
  // The result tells whether the packet was decoded. False is what the path returns for one passed
  // over because of lag.
  bool feed(PicturePath& path, const std::vector<uint8_t>& bytes, uint32_t arrival) {
    return path.onVideoPacket(bytes.data(), static_cast<int32_t>(bytes.size()), arrival);
  }
  // What the window's 200 ms tick does with `running` slots counted.
  void windowTick(int running) {
    // The idle picture is put up just when the layout asks for it; doing so on each tick would
    // wipe the cells the readers have drawn.
    if (layout_.onIdleTick(running)) canvas_.putIdlePicture();
  }
  // Every pixel of `image` outside `cells` is the idle picture's.
  static void expectIdleOutside(const Picture& image, const std::vector<Rect>& cells) {
    const Picture idle = VideoCanvas::idlePicture(image.width, image.height);
    // Wrong pixels are counted and reported once with the first position, since an area of 1071 x
    // 609 could otherwise print 652239 failures.
    int wrong = 0;
    std::string first;
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        // Right and bottom edges are exclusive, so cell 1 ends at x = 532 and the gap pixel 533 is
        // already checked.
        const bool inCell = std::any_of(cells.begin(), cells.end(), [&](const Rect& r) {
          return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
        });
        if (inCell || near(pixel(image, x, y), pixel(idle, x, y), 0)) continue;
        if (wrong++ == 0) first = std::to_string(x) + "," + std::to_string(y);
      }
    }
    EXPECT_EQ(wrong, 0) << "pixels not idle outside the drawn cells, first at " << first;
  }

  // A fixed clock makes the snapshot file names predictable, and two snapshots in the same second
  // easy to produce.
  LocalTime time_{2024, 3, 3, 14, 5, 9};
  VideoDecoder decoder1_, decoder2_;
  VideoLayout layout_;
  VideoCanvas canvas_;
  SnapshotRequest snapshot1_, snapshot2_;
  // Both paths share the layout and the canvas but have their own decoder and snapshot request.
  // They are declared after the objects they work on, so they are built later and destroyed first.
  PicturePath path1_{1, decoder1_, layout_, canvas_, snapshot1_, [this] { return time_; }};
  PicturePath path2_{2, decoder2_, layout_, canvas_, snapshot2_, [this] { return time_; }};
  // One encoder per camera, because the predicted frames of one stream mean nothing to the other's
  // decoder.
  H264Encoder camera1_{kWidth, kHeight}, camera2_{kWidth, kHeight};
  TempFolder folder_;
};

TEST_F(PicturePathTest, EachCameraLandsScaledInItsCell) {
  // Sets the count to two without a window tick, so that the pictures go into cells and not over
  // the whole area.
  layout_.onIdleTick(2);
  const RgbImage red = flat(220, 30, 30), blue = flat(30, 30, 220);
  for (uint32_t i = 0; i < 3; ++i) {
    // Arrival equals timestamp, so the lag guard sees both cameras on time and does not interfere.
    ASSERT_TRUE(feed(path1_, packet(camera1_, red, 40 * i), 40 * i));
    ASSERT_TRUE(feed(path2_, packet(camera2_, blue, 40 * i), 40 * i));
  }
  const CanvasFrame frame = canvas_.frame();
  ASSERT_EQ(frame.layers.size(), 2u);
  for (const CanvasLayer& layer : frame.layers) {
    EXPECT_EQ(layer.rect, cellRect(layer.slot, 1071, 609));
    EXPECT_EQ(layer.picture->width, 533) << "converted straight to the cell's size";
    EXPECT_EQ(layer.picture->height, 302);
  }
  const Picture image = canvas_.compose();
  EXPECT_TRUE(near(pixel(image, 300, 200), {30, 30, 220})) << "slot 1 red";
  // The 60-pixel white square shrinks to about 50 pixels in the cell (60 * 533 / 640), so (10, 10)
  // still lies inside it.
  EXPECT_TRUE(near(pixel(image, 10, 10), {235, 235, 235})) << "orientation kept";
  EXPECT_TRUE(near(pixel(image, 800, 200), {220, 30, 30})) << "slot 2 blue";
  EXPECT_TRUE(near(pixel(image, 800, 500), {0, 0, 0}, 0)) << "slot 3 idle";
  EXPECT_TRUE(near(pixel(image, 535, 450), {0, 255, 0}, 0)) << "the cross shows in the gap";

  // One camera alone fills the area, cross and all.
  layout_.onIdleTick(1);
  // Puts up the idle picture directly, which removes both cell pictures before the single camera
  // draws.
  canvas_.putIdlePicture();
  ASSERT_TRUE(feed(path1_, packet(camera1_, red, 120), 120));
  const Picture alone = canvas_.compose();
  EXPECT_EQ(canvas_.frame().layers.at(0).picture->width, 1071);
  // One point on the vertical bar of the cross, one on the horizontal bar and one in the bottom
  // right cell; the one picture must cover them together.
  for (auto [x, y] : {std::pair{535, 100}, {100, 304}, {900, 500}}) {
    EXPECT_TRUE(near(pixel(alone, x, y), {30, 30, 220})) << x << "," << y;
  }
}

// After every layout change, whatever no slot has drawn in the new layout (the gaps between the
// cells, the cells of slots not running) shows the idle picture, even when a reader lays a picture
// out for the old layout and puts it on the canvas after the change.
TEST_F(PicturePathTest, LayoutChangesLeaveNoStalePictureInGapsOrIdleCells) {
  const RgbImage red = flat(220, 30, 30), blue = flat(30, 30, 220);
  // Runs once while slot 1's reader converts a picture it has laid out, before it is drawn.
  std::function<void()> whileSlot1Converts;
  // The probe runs inside path1's handling of a packet, between conversion and drawing. This
  // replays a race between reader and window in a fixed order on one thread. std::exchange empties
  // the hook before running it, so it fires once.
  path1_.setStageProbe([&](int, PictureStage stage, uint32_t) {
    if (stage == PictureStage::Converted && whileSlot1Converts) std::exchange(whileSlot1Converts, nullptr)();
  });
  struct Case {
    const char* name;
    std::function<void(uint32_t)> steps;  // given a timestamp base
    std::vector<int> drawnCells;          // slots whose cells hold a picture at the end
  };
  const Case cases[] = {
      {"one camera alone, then all started",
       [&](uint32_t t) {
         windowTick(1);
         ASSERT_TRUE(feed(path1_, packet(camera1_, red, t), t));
         windowTick(3);
         ASSERT_TRUE(feed(path1_, packet(camera1_, red, t + 40), t + 40));
         ASSERT_TRUE(feed(path2_, packet(camera2_, blue, t + 40), t + 40));
       },
       {1, 2}},
      {"a whole-area picture laid out before the count changed lands after the idle repaint",
       [&](uint32_t t) {
         windowTick(1);
         whileSlot1Converts = [&] { windowTick(3); };
         // The packet still counts as decoded although the canvas refuses its picture: feed()
         // reports on decoding, not on drawing.
         ASSERT_TRUE(feed(path1_, packet(camera1_, red, t), t));
         // An empty hook proves that the probe really ran; without that the case would pass while
         // testing nothing.
         EXPECT_FALSE(whileSlot1Converts);
         ASSERT_TRUE(feed(path2_, packet(camera2_, blue, t), t));
       },
       {2}},
      {"the late picture lands last, after the new cells were drawn",
       [&](uint32_t t) {
         windowTick(1);
         // Camera 2 is fed from within camera 1's packet, so its cell is already drawn when the
         // older whole-area picture tries to land on top of it.
         whileSlot1Converts = [&] {
           windowTick(2);
           ASSERT_TRUE(feed(path2_, packet(camera2_, blue, t), t));
         };
         ASSERT_TRUE(feed(path1_, packet(camera1_, red, t), t));
         EXPECT_FALSE(whileSlot1Converts);
       },
       {2}},
      {"single view left: the first 2x2 picture, before any tick",
       [&](uint32_t t) {
         windowTick(3);
         layout_.enterSingleView(1);
         ASSERT_TRUE(feed(path1_, packet(camera1_, red, t), t));
         layout_.leaveSingleView();
         // No tick follows here, so the canvas itself must drop the whole-area picture as soon as
         // the cell picture overlaps it.
         ASSERT_TRUE(feed(path2_, packet(camera2_, blue, t + 40), t + 40));
       },
       {2}},
      {"a slot stops",
       [&](uint32_t t) {
         windowTick(3);
         ASSERT_TRUE(feed(path1_, packet(camera1_, red, t), t));
         ASSERT_TRUE(feed(path2_, packet(camera2_, blue, t), t));
         // The count going from 3 to 2 wipes both cells; just slot 2 draws again afterwards.
         windowTick(2);  // slot 1 stopped
         ASSERT_TRUE(feed(path2_, packet(camera2_, blue, t + 40), t + 40));
       },
       {2}},
  };
  uint32_t t = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Layout, canvas and encoders carry over from case to case. A count of 0 forces an idle
    // repaint whenever the last case ended with another count.
    windowTick(0);
    // Each case starts 1000 ms after the last one, so timestamps keep rising for the lag guards.
    c.steps(t += 1000);
    std::vector<Rect> cells;
    for (int slot : c.drawnCells) cells.push_back(cellRect(slot, 1071, 609));
    // Checks what lies outside the cells; the loop after it checks that the cells themselves were
    // drawn, as an empty canvas would pass this one.
    expectIdleOutside(canvas_.compose(), cells);
    for (const Rect& cell : cells)
      EXPECT_FALSE(near(pixel(canvas_.compose(), cell.x + 300, cell.y + 200), {0, 0, 0}, 0)) << "cell drawn";
  }
}

TEST_F(PicturePathTest, SnapshotSavesTheFullPictureAndFlashesItsPlace) {
  layout_.onIdleTick(2);
  // A request is just noted here; the next picture that passes through path1_ carries it out.
  snapshot1_.request(folder_.path());
  const RgbImage red = flat(220, 30, 30);
  ASSERT_TRUE(feed(path1_, packet(camera1_, red, 0), 0));
  EXPECT_FALSE(snapshot1_.pending());
  const auto files = folder_.files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "Video1_20240303_140509.bmp");
  // 640 * 3 = 1920 is already a multiple of 4, so the rows need no padding: 54 + 691200 = 691254
  // bytes.
  EXPECT_EQ(fs::file_size(files[0]), 54u + 640u * 360u * 3u);
  QImage saved(QString::fromStdString(files[0].string()));
  ASSERT_FALSE(saved.isNull());
  EXPECT_EQ(saved.width(), 640);
  EXPECT_EQ(saved.height(), 360);
  // The saved pixels are the decoder's full-size picture.
  const std::unique_ptr<Picture> full = decoder1_.convert(0, 0);
  for (auto [x, y] : {std::pair{5, 5}, {100, 200}, {639, 359}, {320, 0}}) {
    const QRgb c = saved.pixel(x, y);
    const Bgr want = pixel(*full, x, y);
    EXPECT_EQ(qRed(c), want.r);
    EXPECT_EQ(qGreen(c), want.g);
    EXPECT_EQ(qBlue(c), want.b);
  }
  const CanvasFrame frame = canvas_.frame();
  ASSERT_FALSE(frame.layers.empty());
  EXPECT_EQ(frame.layers.back().rect, cellRect(1, 1071, 609));
  // A layer without a picture stands for black.
  EXPECT_EQ(frame.layers.back().picture, nullptr) << "black flash over the cell";

  // Two in the same second: two files, the first untouched.
  const auto firstBytes = fs::file_size(files[0]);
  // time_ has not moved, so the second file would get the same name and must take the suffix _2
  // instead.
  snapshot1_.request(folder_.path());
  ASSERT_TRUE(feed(path1_, packet(camera1_, red, 40), 40));
  const auto both = folder_.files();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].filename(), "Video1_20240303_140509_2.bmp");
  EXPECT_EQ(fs::file_size(both[0]), firstBytes);
}

TEST_F(PicturePathTest, UnwritableFolderKeepsTheRequestAndFlashesEveryPicture) {
  // Slot 1 is in single view, so slot 2's pictures have no place on the canvas; the requests below
  // go to slot 2 to show that snapshots and their flash work all the same.
  layout_.onIdleTick(3);
  layout_.enterSingleView(1);
  // The folder does not exist yet, so each attempt to save fails and the request has to survive
  // until one succeeds.
  const fs::path missing = folder_.fsPath() / "not yet";
  snapshot2_.request(missing.string());
  const RgbImage blue = flat(30, 30, 220);
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(feed(path2_, packet(camera2_, blue, 40 * i), 40 * i));
    EXPECT_TRUE(snapshot2_.pending());
    const CanvasFrame frame = canvas_.frame();
    // Each flash covers the same area and replaces the one before, so the layers do not pile up.
    ASSERT_EQ(frame.layers.size(), 1u);
    EXPECT_EQ(frame.layers[0].rect, (Rect{0, 0, 1071, 609}))
        << "single view of another slot: whole area flashes";
    EXPECT_EQ(frame.layers[0].picture, nullptr);
  }
  fs::create_directories(missing);
  ASSERT_TRUE(feed(path2_, packet(camera2_, blue, 120), 120));
  EXPECT_FALSE(snapshot2_.pending());
  // Four pictures passed while the request was open, yet one request yields one file.
  EXPECT_EQ(std::distance(fs::directory_iterator(missing), fs::directory_iterator()), 1);
}

TEST_F(PicturePathTest, FallingBehindSkipsToTheNextKeyFrame) {
  // A key frame every 5 pictures gives the path frequent points to resume at.
  H264Encoder camera(kWidth, kHeight, false, 5);
  const RgbImage red = flat(220, 30, 30);
  bool skipped = false, decoded = true;
  int drawnAfterSkip = 0;
  uint32_t arrival = 0;
  for (uint32_t i = 0; i < 60; ++i) {
    // From frame 5 on a decoded picture costs the reader 60 ms per 40 ms of video, so it falls
    // behind by 20 ms a frame; a packet passed over costs 1 ms.
    if (i > 0) arrival += i < 5 ? 40 : (decoded ? 60 : 1);
    // The result feeds the next arrival time, so skipping is what lets the reader catch up: a
    // skipped packet wins back 39 ms, a decoded one loses 20.
    decoded = feed(path1_, packet(camera, red, 40 * i), arrival);
    if (!decoded) skipped = true;
    if (decoded && skipped) ++drawnAfterSkip;
    // Without skipping, the lag at frame i would be 20 * (i - 4) ms, which reaches 1100 at frame
    // 59 and breaks this limit.
    EXPECT_LE(path1_.lag().lastLagMs(), 1000u) << "frame " << i;
  }
  EXPECT_TRUE(skipped);
  EXPECT_GT(drawnAfterSkip, 3) << "pictures come again from a key frame on";
}

TEST(SnapshotFileTest, LayoutAndRowPadding) {
  struct Case {
    int width, height;
    uint32_t stride;
  };
  // The stride is the row length rounded up to a multiple of 4: 640 * 3 = 1920 fits as it is, 1366
  // * 3 = 4098 becomes 4100 and 5 * 3 = 15 becomes 16.
  const Case cases[] = {{640, 360, 1920}, {1366, 20, 4100}, {5, 3, 16}};
  TempFolder folder;
  for (const Case& c : cases) {
    Picture picture;
    picture.width = c.width;
    picture.height = c.height;
    picture.bgr.resize(static_cast<size_t>(c.width * c.height * 3));
    // Neighbouring bytes differ, so swapped channels or a row read with the wrong stride would
    // show up in the comparison below.
    for (size_t i = 0; i < picture.bgr.size(); ++i) picture.bgr[i] = static_cast<uint8_t>(i * 7 + i / 3);
    const std::vector<uint8_t> file = bmpFile(picture);
    ASSERT_EQ(file.size(), 54u + c.stride * static_cast<uint32_t>(c.height));
    // These offsets are those of the BMP headers: file size at 2, start of the pixels at 10, info
    // header size at 14, height at 22, bits per pixel at 28 and pixel bytes at 34.
    EXPECT_EQ(protocol::readLe32(&file[2]), file.size());
    EXPECT_EQ(protocol::readLe32(&file[10]), 54u);
    EXPECT_EQ(protocol::readLe32(&file[14]), 40u);
    // A negative height marks the rows as stored top-down, the order Picture already has.
    EXPECT_EQ(static_cast<int32_t>(protocol::readLe32(&file[22])), -c.height);
    EXPECT_EQ(protocol::readLe16(&file[28]), 24);
    EXPECT_EQ(protocol::readLe32(&file[34]), c.stride * static_cast<uint32_t>(c.height));
    // Looks at the padding of the first row; for a width of 640 there is none and the loop does
    // not run.
    for (uint32_t pad = static_cast<uint32_t>(c.width) * 3; pad < c.stride; ++pad)
      EXPECT_EQ(file[54 + pad], 0);

    const SnapshotResult result = saveSnapshot(picture, 4, folder.path(), {2026, 12, 1, 9, 8, 7});
    ASSERT_TRUE(result.saved);
    QImage image(QString::fromStdString(result.path));
    ASSERT_EQ(image.width(), c.width);
    ASSERT_EQ(image.height(), c.height);
    // Samples about five rows and seven columns. The max keeps the step at 1 or more, since 3 / 5
    // is 0 and would never end the loop.
    for (int y = 0; y < c.height; y += std::max(1, c.height / 5)) {
      for (int x = 0; x < c.width; x += std::max(1, c.width / 7)) {
        const Bgr want = pixel(picture, x, y);
        const QRgb got = image.pixel(x, y);
        ASSERT_TRUE(qRed(got) == want.r && qGreen(got) == want.g && qBlue(got) == want.b) << x << "," << y;
      }
    }
    // The cases share slot and time, so a file left behind would push the next one to a numbered
    // name.
    fs::remove(result.path);
  }
}

TEST(SnapshotFileTest, NamesNeverReplaceAndLongPathsAreRefused) {
  EXPECT_EQ(snapshotName(2, {2024, 3, 3, 14, 5, 9}), "Video2_20240303_140509.bmp");
  EXPECT_EQ(snapshotName(2, {2024, 3, 3, 14, 5, 9}, 3), "Video2_20240303_140509_3.bmp");
  TempFolder folder;
  const Picture picture = VideoCanvas::idlePicture(8, 4);
  const LocalTime t{2025, 1, 2, 3, 4, 5};
  // An existing file of the name (another program's, say) is left whole.
  const fs::path taken = folder.fsPath() / "Video1_20250102_030405.bmp";
  // The temporary stream closes at the end of the statement, so the 7 bytes are on disk before the
  // first save.
  std::ofstream(taken) << "keep me";
  // The plain name is taken, so numbering starts at 2 and moves on with each file saved.
  for (int copy = 2; copy <= 4; ++copy) {
    const SnapshotResult r = saveSnapshot(picture, 1, folder.path(), t);
    ASSERT_TRUE(r.saved);
    EXPECT_EQ(fs::path(r.path).filename(), "Video1_20250102_030405_" + std::to_string(copy) + ".bmp");
  }
  EXPECT_EQ(fs::file_size(taken), 7u);

  // Longer than the platform takes: refused, nothing written, nothing cut short.
  std::string deep = folder.path();
  while (deep.size() + 10 < maxPathLength()) deep += "/" + std::string(200, 'd');
  // The folders in deep are not created. The loop stops within 10 characters of the limit, and the
  // separator and the 26-character file name then push the path over it.
  const SnapshotResult longOne = saveSnapshot(picture, 1, deep, t);
  EXPECT_FALSE(longOne.saved);
  // The full path is reported even on refusal, so a shortened one would be noticed here.
  EXPECT_GT(longOne.path.size(), maxPathLength());
  // The file that was there first plus the three numbered copies.
  EXPECT_EQ(folder.files().size(), 4u);
}

}  // namespace
}  // namespace voxa::media
