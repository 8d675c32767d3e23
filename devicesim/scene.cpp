/*
 * Paints a still canvas twice the picture's width and height, then makes each frame by copying out
 * the part under the current view and stamping the frame number and time on it. The Scene
 * constructor does the painting once; render() only reads the canvas. PanTilt keeps the view
 * position and its presets behind a lock, and it has to be given the same picture and canvas sizes
 * as the scene it steers. Positions are kept even throughout, because the chroma planes have half
 * the resolution of the luma plane.
 */
#include "devicesim/scene.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "protocol/commands.h"

namespace voxa::devicesim {
namespace {

// 3x5 glyphs for the overlay: digits, ':' and '.', one row of 3 bits per line (high bit left).
constexpr std::array<std::array<uint8_t, 5>, 12> kGlyphs = {{
    {7, 5, 5, 5, 7},  // 0
    {2, 6, 2, 2, 7},  // 1
    {7, 1, 7, 4, 7},  // 2
    {7, 1, 7, 1, 7},  // 3
    {5, 5, 7, 1, 1},  // 4
    {7, 4, 7, 1, 7},  // 5
    {7, 4, 7, 5, 7},  // 6
    {7, 1, 1, 1, 1},  // 7
    {7, 5, 7, 5, 7},  // 8
    {7, 5, 7, 1, 7},  // 9
    {0, 2, 0, 2, 0},  // :
    {0, 0, 0, 0, 2},  // .
}};

// Whatever is neither a digit nor a colon gets the dot glyph; drawText skips spaces before asking.
int glyphIndex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return c == ':' ? 10 : 11;
}

// The number wraps at 100000000 to keep eight digits. A clockMs of 3723004 gives 01:02:03.004.
std::string overlayText(uint64_t frameNumber, uint32_t clockMs) {
  char text[64];
  const uint32_t s = clockMs / 1000;
  std::snprintf(text, sizeof text, "%08llu %02u:%02u:%02u.%03u",
                static_cast<unsigned long long>(frameNumber % 100000000), s / 3600 % 24, s / 60 % 60, s % 60,
                clockMs % 1000);
  return text;
}

// Draws `text` into a luma plane with its top-left corner at (left, top), clipped to width x height.
void drawText(uint8_t* luma, int stride, int width, int height, int left, int top, const std::string& text,
              int scale, uint8_t value) {
  // Three glyph columns and one blank column between characters.
  const int cell = 4 * scale;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') continue;
    const auto& glyph = kGlyphs[glyphIndex(text[i])];
    for (int row = 0; row < 5; ++row) {
      for (int col = 0; col < 3; ++col) {
        // Tests the left column first: a row value of 6 (binary 110) lights columns 0 and 1.
        if (!(glyph[row] & (4 >> col))) continue;
        const int x = left + static_cast<int>(i) * cell + col * scale;
        for (int dy = 0; dy < scale; ++dy) {
          const int y = top + row * scale + dy;
          // Clips at the bottom line by line and drops a whole block at the right edge; left and
          // top are not checked, so they must not be negative.
          if (y >= height || x + scale > width) continue;
          std::memset(luma + static_cast<size_t>(y) * stride + x, value, scale);
        }
      }
    }
  }
}

// White text on a black box over the picture's top-left corner.
void drawOverlay(const std::string& text, Resolution picture, const PictureBuffer& out) {
  // For a 640x360 picture the scale is 4, so the 21-character text gets a box 344 wide and 28
  // high. Both sizes are made even so that half of them covers the same area in the chroma planes.
  const int scale = std::max(1, picture.height / 90);
  const int boxW = std::min(picture.width, static_cast<int>(text.size()) * 4 * scale + 2 * scale) & ~1;
  const int boxH = std::min(picture.height, 7 * scale) & ~1;
  for (int y = 0; y < boxH; ++y) std::memset(out.planes[0] + y * out.strides[0], 16, boxW);
  // 128 is neutral chroma; without it the canvas colours would tint the box.
  for (int p = 1; p < 3; ++p) {
    for (int y = 0; y < boxH / 2; ++y) std::memset(out.planes[p] + y * out.strides[p], 128, boxW / 2);
  }
  drawText(out.planes[0], out.strides[0], boxW, boxH, scale, scale, text, scale, 235);
}

}  // namespace

Scene::Scene(Resolution picture) : picture_(picture), canvas_{picture.width * 2, picture.height * 2} {
  const int w = canvas_.width;
  const int h = canvas_.height;
  luma_.resize(static_cast<size_t>(w) * h);
  chromaU_.resize(static_cast<size_t>(w / 2) * (h / 2));
  chromaV_.resize(chromaU_.size());
  // Luma: a diagonal ramp with grid lines, so motion is visible and blocks differ in texture.
  const int grid = std::max(8, picture.height / 8);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool line = x % grid < 2 || y % grid < 2;
      // The ramp starts at 60 and stays below 180, so the grid lines at 235 stand out everywhere.
      luma_[static_cast<size_t>(y) * w + x] =
          line ? 235 : static_cast<uint8_t>(60 + 120 * (static_cast<int64_t>(x) + y) / (w + h));
    }
  }
  // Every other grid cell carries its column and row, so a person sees where the view is too.
  const int labelScale = std::max(1, picture.height / 180);
  // Drawn after the ramp, which would overwrite the labels. The numbers count labelled cells, not
  // grid cells: the cell at col 4, row 2 reads 2.1.
  for (int row = 0; row * grid < h; row += 2) {
    for (int col = 0; col * grid < w; col += 2) {
      char label[16];
      std::snprintf(label, sizeof label, "%d.%d", col / 2 % 100, row / 2 % 100);
      drawText(luma_.data(), w, w, h, col * grid + 3 * labelScale, row * grid + 3 * labelScale, label,
               labelScale, 16);
    }
  }
  for (int y = 0; y < h / 2; ++y) {
    for (int x = 0; x < w / 2; ++x) {
      // One chroma sample covers 2x2 luma samples, hence the doubled coordinates.
      const auto uv = chromaAt(canvas_, 2 * x, 2 * y);
      chromaU_[static_cast<size_t>(y) * (w / 2) + x] = uv[0];
      chromaV_[static_cast<size_t>(y) * (w / 2) + x] = uv[1];
    }
  }
}

std::array<uint8_t, 2> Scene::chromaAt(Resolution canvas, int x, int y) {
  // Chroma spans 32..224 across the canvas: U from left to right, V from top to bottom.
  return {static_cast<uint8_t>(32 + 192 * static_cast<int64_t>(x) / canvas.width),
          static_cast<uint8_t>(32 + 192 * static_cast<int64_t>(y) / canvas.height)};
}

void Scene::render(ViewPosition view, uint64_t frameNumber, uint32_t clockMs,
                   const PictureBuffer& out) const {
  // Clamping keeps the copies below inside the canvas; the even position makes x / 2 and y / 2 hit
  // the chroma that belongs to the luma.
  const int x = std::clamp(view.x, 0, canvas_.width - picture_.width) & ~1;
  const int y = std::clamp(view.y, 0, canvas_.height - picture_.height) & ~1;
  for (int row = 0; row < picture_.height; ++row) {
    // Copied row by row because the output strides may be wider than the picture.
    std::memcpy(out.planes[0] + row * out.strides[0],
                &luma_[static_cast<size_t>(y + row) * canvas_.width + x], picture_.width);
  }
  const int cw = canvas_.width / 2;
  for (int row = 0; row < picture_.height / 2; ++row) {
    const size_t from = static_cast<size_t>(y / 2 + row) * cw + x / 2;
    std::memcpy(out.planes[1] + row * out.strides[1], &chromaU_[from], picture_.width / 2);
    std::memcpy(out.planes[2] + row * out.strides[2], &chromaV_[from], picture_.width / 2);
  }
  // Goes onto the output, not the canvas, so the text stays in its corner while the view moves.
  drawOverlay(overlayText(frameNumber, clockMs), picture_, out);
}

PanTilt::PanTilt(Resolution picture, Resolution canvas) { reset(picture, canvas); }

// Centres the view, for example at (320, 180) for 640x360 on 1280x720, and overwrites every
// preset, since positions saved for the old sizes may lie outside the new canvas.
void PanTilt::reset(Resolution picture, Resolution canvas) {
  std::lock_guard guard(lock_);
  picture_ = picture;
  canvas_ = canvas;
  home_ = {((canvas.width - picture.width) / 2) & ~1, ((canvas.height - picture.height) / 2) & ~1};
  current_ = home_;
  presets_.fill(home_);
}

bool PanTilt::move(uint8_t action) {
  int dx = 0;
  int dy = 0;
  switch (action) {
    case protocol::PTZ_UP:
      dy = -1;
      break;
    case protocol::PTZ_DOWN:
      dy = 1;
      break;
    case protocol::PTZ_LEFT:
      dx = -1;
      break;
    case protocol::PTZ_RIGHT:
      dx = 1;
      break;
    default:
      return false;
  }
  std::lock_guard guard(lock_);
  // An eighth of the picture, even and at least 2: 640x360 moves by 80 across or 44 down.
  const int stepX = std::max(2, picture_.width / 8) & ~1;
  const int stepY = std::max(2, picture_.height / 8) & ~1;
  dx = dx < 0 ? -stepX : dx > 0 ? stepX : 0;
  dy = dy < 0 ? -stepY : dy > 0 ? stepY : 0;
  // A move against the edge stops there and still counts as done.
  current_.x = std::clamp(current_.x + dx, 0, canvas_.width - picture_.width) & ~1;
  current_.y = std::clamp(current_.y + dy, 0, canvas_.height - picture_.height) & ~1;
  return true;
}

bool PanTilt::setPreset(uint8_t index) {
  if (index >= kPresetCount) return false;
  std::lock_guard guard(lock_);
  presets_[index] = current_;
  return true;
}

bool PanTilt::gotoPreset(uint8_t index) {
  if (index >= kPresetCount) return false;
  std::lock_guard guard(lock_);
  // Needs no clamping: presets hold only positions that were valid for the current sizes.
  current_ = presets_[index];
  return true;
}

ViewPosition PanTilt::position() const {
  std::lock_guard guard(lock_);
  return current_;
}

}  // namespace voxa::devicesim
