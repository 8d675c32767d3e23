// The synthetic scene a simulated camera films: a canvas twice the picture's size in each direction,
// coloured so that every place on it differs (chroma follows the position), with a frame counter and
// a clock drawn over the picture. Pan/tilt moves the view over the canvas.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "device/picture_buffer.h"
#include "devicesim/settings.h"

namespace voxa::devicesim {

struct ViewPosition {
  int x = 0;  // left edge of the view on the canvas, even
  int y = 0;  // top edge of the view on the canvas, even
  bool operator==(const ViewPosition&) const = default;
};

using device::PictureBuffer;

class Scene {
 public:
  // Calling thread. Builds the canvas for pictures of `picture` size (even width and height).
  explicit Scene(Resolution picture);

  Resolution picture() const { return picture_; }
  Resolution canvas() const { return canvas_; }

  // Any thread (the canvas is read-only). Draws the view at `view` into `out`, then the frame
  // counter and the clock (milliseconds since midnight) over its top-left corner.
  void render(ViewPosition view, uint64_t frameNumber, uint32_t clockMs, const PictureBuffer& out) const;

  // The chroma (U, V) the canvas has at canvas point (x, y); a test reads a decoded picture's chroma
  // to find out where the view is.
  static std::array<uint8_t, 2> chromaAt(Resolution canvas, int x, int y);

 private:
  Resolution picture_;
  Resolution canvas_;
  std::vector<uint8_t> luma_;
  std::vector<uint8_t> chromaU_;
  std::vector<uint8_t> chromaV_;
};

// Where the camera points: a position on the canvas moved by pan/tilt commands, with presets.
// Any thread; every member takes the internal lock for its own duration only.
class PanTilt {
 public:
  static constexpr int kPresetCount = 16;

  // Calling thread. Starts at the middle of the canvas; each move goes 1/8 of the picture size.
  PanTilt(Resolution picture, Resolution canvas);

  // Any thread. Starts over for a new picture size: middle of the canvas, presets cleared.
  void reset(Resolution picture, Resolution canvas);

  // Any thread. Moves one step (PTZ_UP/DOWN/LEFT/RIGHT), clamped at the canvas edges. False for an
  // action that is not a move.
  bool move(uint8_t action);
  // Any thread. Stores the current position as preset `index`; false for an index out of range.
  bool setPreset(uint8_t index);
  // Any thread. Returns to preset `index` (an unset preset is the starting position); false when
  // out of range.
  bool gotoPreset(uint8_t index);
  // Any thread. The current position.
  ViewPosition position() const;

 private:
  mutable std::mutex lock_;
  Resolution picture_;                              // guarded by lock_
  Resolution canvas_;                               // guarded by lock_
  ViewPosition home_;                               // guarded by lock_
  ViewPosition current_;                            // guarded by lock_
  std::array<ViewPosition, kPresetCount> presets_;  // guarded by lock_
};

}  // namespace voxa::devicesim
