// Where each slot's pictures go in the video area, and when the idle picture comes back. The
// state is written on the window thread and read by the data reader threads; every item is one
// atomic value, and a draw that reads a stale value is put right by the next picture or repaint.
#pragma once

#include <atomic>

namespace voxa::media {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  bool contains(const Rect& other) const {
    return other.x >= x && other.y >= y && other.x + other.width <= x + width &&
           other.y + other.height <= y + height;
  }
  bool operator==(const Rect&) const = default;
};

// Where one picture of a slot goes: `rect` is its destination (also where a snapshot's black
// flash goes); `draw` is false when the picture itself is not shown (single view of another slot).
struct Destination {
  Rect rect;
  bool draw = false;
};

// Idle picture size of the video area.
inline constexpr int kVideoAreaWidth = 1071;
inline constexpr int kVideoAreaHeight = 609;

// Cell of `slot` (1..4) in the 2x2 layout of a `width` x `height` area; empty at (0,0) otherwise.
Rect cellRect(int slot, int width, int height);

class VideoLayout {
 public:
  // Data reader thread of `slot`: the destination of its next picture in an area of
  // `width` x `height`. In the 2x2 layout after single view was left, this clears the mark and
  // raises the repaint request, so the next tick wipes the large picture.
  Destination destination(int slot, int width, int height);

  // Window thread, every 200 ms with the number of running slots: true when the idle picture is
  // to be put back (the count changed, or a repaint was requested; the request is cleared).
  bool onIdleTick(int runningNow);

  // Window thread: single view of `slot`, when it runs (the caller checks); sets the mark too.
  void enterSingleView(int slot);
  // Window thread: back to the 2x2 layout.
  void leaveSingleView();
  // Window thread: `slot` stopped; single view of it is left.
  void slotStopped(int slot);

  // Any thread.
  bool singleView() const { return singleView_.load(); }
  int selectedSlot() const { return selectedSlot_.load(); }
  int runningCount() const { return runningCount_.load(); }
  bool repaintRequested() const { return repaintRequest_.load(); }

 private:
  std::atomic<int> runningCount_{0};         // window thread writes (tick)
  std::atomic<bool> singleView_{false};      // window thread writes
  std::atomic<int> selectedSlot_{0};         // window thread writes; 0 when none
  std::atomic<bool> leftSingleView_{false};  // window thread sets, data readers clear
  std::atomic<bool> repaintRequest_{false};  // data readers raise, window thread clears
};

}  // namespace voxa::media
