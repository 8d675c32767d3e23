// The scene tells where the view is, and pan/tilt moves the view, clamps and keeps presets.
#include "devicesim/scene.h"

#include <gtest/gtest.h>

#include "protocol/commands.h"

namespace voxa::devicesim {
namespace {

using namespace protocol;

constexpr Resolution kPicture{320, 240};
constexpr Resolution kCanvas{640, 480};

struct Picture {
  std::vector<uint8_t> y, u, v;
  PictureBuffer buffer() {
    return PictureBuffer{{y.data(), u.data(), v.data()},
                         {kPicture.width, kPicture.width / 2, kPicture.width / 2}};
  }
  Picture() : y(kPicture.width * kPicture.height), u(y.size() / 4), v(y.size() / 4) {}
};

TEST(SceneTest, RendersTheCanvasAtTheView) {
  const Scene scene(kPicture);
  EXPECT_EQ(scene.canvas(), kCanvas);
  for (const ViewPosition view : {ViewPosition{0, 0}, ViewPosition{320, 240}, ViewPosition{100, 40}}) {
    Picture picture;
    scene.render(view, 7, 0, picture.buffer());
    // Chroma of the picture's bottom-right quarter (away from the overlay) is the canvas's there.
    const int x = 200, y = 180;
    const auto expected = Scene::chromaAt(kCanvas, view.x + x, view.y + y);
    EXPECT_EQ(picture.u[(y / 2) * (kPicture.width / 2) + x / 2], expected[0]);
    EXPECT_EQ(picture.v[(y / 2) * (kPicture.width / 2) + x / 2], expected[1]);
  }
}

TEST(SceneTest, EveryPlaceOfTheCanvasHasItsOwnColour) {
  EXPECT_NE(Scene::chromaAt(kCanvas, 0, 0), Scene::chromaAt(kCanvas, 40, 0));
  EXPECT_NE(Scene::chromaAt(kCanvas, 0, 0), Scene::chromaAt(kCanvas, 0, 40));
  EXPECT_NE(Scene::chromaAt(kCanvas, 40, 0), Scene::chromaAt(kCanvas, 0, 40));
}

TEST(SceneTest, OverlayChangesWithFrameCounterAndClock) {
  const Scene scene(kPicture);
  Picture a, b, c;
  scene.render({0, 0}, 1, 1000, a.buffer());
  scene.render({0, 0}, 2, 1000, b.buffer());
  scene.render({0, 0}, 1, 2000, c.buffer());
  EXPECT_NE(a.y, b.y);
  EXPECT_NE(a.y, c.y);
  // Only the overlay's corner differs.
  for (int row = kPicture.height / 2; row < kPicture.height; ++row) {
    for (int col = 0; col < kPicture.width; ++col)
      ASSERT_EQ(a.y[row * kPicture.width + col], b.y[row * kPicture.width + col]);
  }
}

TEST(PanTiltTest, MovesByAFixedStepAndClampsAtTheEdges) {
  PanTilt ptz(kPicture, kCanvas);
  const ViewPosition home = ptz.position();
  EXPECT_EQ(home, (ViewPosition{160, 120}));
  struct Step {
    uint8_t action;
    ViewPosition after;
  };
  const Step steps[] = {
      {PTZ_RIGHT, {200, 120}}, {PTZ_DOWN, {200, 150}}, {PTZ_LEFT, {160, 150}}, {PTZ_UP, {160, 120}}};
  for (const Step& step : steps) {
    EXPECT_TRUE(ptz.move(step.action));
    EXPECT_EQ(ptz.position(), step.after) << int(step.action);
  }
  for (int i = 0; i < 20; ++i) ptz.move(PTZ_LEFT);
  for (int i = 0; i < 20; ++i) ptz.move(PTZ_UP);
  EXPECT_EQ(ptz.position(), (ViewPosition{0, 0}));
  for (int i = 0; i < 20; ++i) ptz.move(PTZ_RIGHT);
  for (int i = 0; i < 20; ++i) ptz.move(PTZ_DOWN);
  EXPECT_EQ(ptz.position(), (ViewPosition{kCanvas.width - kPicture.width, kCanvas.height - kPicture.height}));
  EXPECT_FALSE(ptz.move(PTZ_GOTO_PRESET));
}

TEST(PanTiltTest, PresetsStoreAndReturn) {
  PanTilt ptz(kPicture, kCanvas);
  const ViewPosition home = ptz.position();
  ptz.move(PTZ_RIGHT);
  ASSERT_TRUE(ptz.setPreset(0));
  const ViewPosition one = ptz.position();
  ptz.move(PTZ_DOWN);
  ptz.move(PTZ_DOWN);
  ASSERT_TRUE(ptz.setPreset(2));
  const ViewPosition three = ptz.position();
  ptz.move(PTZ_LEFT);
  EXPECT_TRUE(ptz.gotoPreset(0));
  EXPECT_EQ(ptz.position(), one);
  EXPECT_TRUE(ptz.gotoPreset(2));
  EXPECT_EQ(ptz.position(), three);
  EXPECT_TRUE(ptz.gotoPreset(1));  // never set: the starting position
  EXPECT_EQ(ptz.position(), home);
  EXPECT_FALSE(ptz.gotoPreset(PanTilt::kPresetCount));
  EXPECT_FALSE(ptz.setPreset(PanTilt::kPresetCount));
}

}  // namespace
}  // namespace voxa::devicesim
