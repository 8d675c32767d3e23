// The video area as the window paints it: the idle picture with, on top, the newest picture
// drawn into each destination rectangle since the idle picture was last put back.
//
// Threads: data reader threads draw (one pointer swap under a short lock: a reader never waits
// for the window thread's painting); the window thread takes a frame and paints it, and puts the
// idle picture back. Pictures are immutable once drawn, so a frame stays valid however long the
// window keeps it.
//
// Layout changes: the window thread changes the layout first and then puts the idle picture back,
// which starts a new epoch. A reader reads `epoch()` before it reads the layout and hands it to
// `draw`; a picture laid out in an earlier epoch is dropped, so one converted for the old layout
// that arrives after the change never shows (in the gaps between cells or in an idle cell). A new
// picture also drops every picture it partly overlaps, so the large picture of a single view goes
// with the first picture drawn in a cell.
//
// How a window shows it:
//   1. `setChangeListener` with a function that only schedules a repaint on the window thread
//      (it is called on the drawing thread: a data reader's, or the window's for the idle picture).
//   2. On repaint: `frame()`; paint `idlePicture(frame.width, frame.height)` (or its own copy of
//      it), then each layer in order, its picture (exactly rect.width x rect.height BGR pixels,
//      rows top-down, no padding) at rect.x, rect.y, or black where the picture is null.
//      `compose()` does exactly this into one BGR image for windows that prefer a single blit.
//   3. `generation()` changes with every draw and every idle repaint; a window that polls can skip
//      painting while it stays the same.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "media/video_decoder.h"
#include "media/video_layout.h"

namespace voxa::media {

// One drawn picture: `picture` null means all black (the flash after a snapshot attempt).
struct CanvasLayer {
  Rect rect;
  std::shared_ptr<const Picture> picture;
  uint64_t order = 0;    // later draws have larger numbers and cover earlier ones
  int slot = 0;          // who drew it (1..4)
  uint32_t stampMs = 0;  // the camera's timestamp of the picture (0 for the black flash)
};

struct CanvasFrame {
  int width = 0;
  int height = 0;
  uint64_t generation = 0;
  std::vector<CanvasLayer> layers;  // bottom to top
};

class VideoCanvas {
 public:
  explicit VideoCanvas(int width = kVideoAreaWidth, int height = kVideoAreaHeight);

  // Any thread: the size the data readers lay their pictures out in (width, height), read at once.
  std::pair<int, int> size() const;
  int width() const { return size().first; }
  int height() const { return size().second; }
  // Window thread: the video area now has this size; the idle picture comes back.
  void resize(int width, int height);

  // Any thread: the current epoch; it changes each time the idle picture is put back.
  uint64_t epoch() const { return epoch_.load(); }

  // Data reader thread: `picture` (sized rect.width x rect.height), laid out in epoch `laidOutIn`,
  // is now the top of `rect`; false (nothing changes) when that epoch is over.
  bool draw(const Rect& rect, std::shared_ptr<const Picture> picture, int slot, uint32_t stampMs,
            uint64_t laidOutIn);
  // Data reader thread: `rect` turns black (until the next picture drawn there); as draw.
  bool drawBlack(const Rect& rect, int slot, uint64_t laidOutIn);
  // Window thread, after any layout change: the idle picture is put back; every drawn picture is
  // wiped and a new epoch begins.
  void putIdlePicture();

  // Any thread: what the window paints now.
  CanvasFrame frame() const;
  // Any thread: changes with every draw and every idle repaint.
  uint64_t generation() const { return generation_.load(); }
  // Any thread: the frame as one BGR image (width x height, rows top-down, no padding).
  Picture compose() const;

  // Called after every change on the changing thread, with the slot and camera timestamp of the
  // picture just drawn (slot 0 for the idle picture); it must only schedule work and return.
  using ChangeListener = std::function<void(int slot, uint32_t stampMs)>;
  // Window thread, before any reader runs.
  void setChangeListener(ChangeListener listener);

  // Any thread: the idle picture: black with a 2-pixel green cross through the middle.
  static Picture idlePicture(int width, int height);

 private:
  bool place(CanvasLayer layer, uint64_t laidOutIn);
  void changed(int slot, uint32_t stampMs);

  std::atomic<uint64_t> size_;  // width << 32 | height; window thread writes
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> epoch_{0};   // written under lock_ (window thread), read by anyone
  mutable std::mutex lock_;          // guards layers_, nextOrder_ and epoch_ changes; short holds
  std::vector<CanvasLayer> layers_;  // bottom to top
  uint64_t nextOrder_ = 1;
  ChangeListener listener_;  // set before readers run, then read-only
};

}  // namespace voxa::media
