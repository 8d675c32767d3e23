// The video area of the main window: the idle picture, and the pictures the channels' data
// readers draw into their places (a quarter each, or the whole area).
#pragma once

#include <QImage>
#include <QWidget>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace voxa::media {
struct Picture;
}

namespace voxa::gui {

// Where pictures go; written on the GUI thread, read by the data reader threads without a lock
// (a stale value is corrected by the next picture or repaint).
struct LayoutState {
  std::atomic<int> runningCount{0};  // slots running at the last 200 ms tick
  std::atomic<bool> singleView{false};
  std::atomic<int> selectedSlot{0};  // 1..4 in single view, 0 when none
  std::atomic<bool> leftSingleViewMark{false};
  std::atomic<bool> repaintRequest{false};
};

class VideoArea : public QWidget {
 public:
  static constexpr int kWidth = 1071;
  static constexpr int kHeight = 609;

  // GUI thread.
  explicit VideoArea(QWidget* parent);

  // Any thread.
  LayoutState& layout() { return layout_; }
  // Data reader thread of `slot`: draws the picture into the slot's place (or nowhere, in single
  // view of another slot) and schedules a repaint; the picture stays the caller's.
  void renderPicture(const uint8_t* bgr, int width, int height, int slot);
  // GUI thread: wipes every drawn picture and shows the idle picture.
  void showIdlePicture();
  // Any thread: what the area shows now (a copy).
  QImage screenContent() const;
  // Any thread: pictures of slot 1..4 drawn into the area, and those of them a repaint put on the
  // screen (a picture overdrawn before the next repaint is drawn but never shown).
  uint64_t picturesDrawn(int slot) const { return drawn_[slot - 1].load(); }
  uint64_t picturesShown(int slot) const { return shown_[slot - 1].load(); }

  // The idle picture: black with a 2-pixel green cross through the middle.
  static QImage idlePicture();
  // The destination of a picture of `slot` in an area of `width` x `height`, and whether it is
  // drawn at all; raises the repaint request when the 2x2 layout returns after a single view.
  struct Placement {
    QRect rect;
    bool draw;
  };
  Placement placeFor(int slot, int width, int height);

  // GUI thread: called on a double-click with the position inside the area.
  std::function<void(QPoint)> onDoubleClick;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  void scheduleRepaint();

  LayoutState layout_;
  mutable std::mutex screenLock_;
  QImage screen_;                          // guarded by screenLock_
  std::array<bool, 4> drawnSincePaint_{};  // guarded by screenLock_
  std::array<std::atomic<uint64_t>, 4> drawn_{};
  std::array<std::atomic<uint64_t>, 4> shown_{};
  std::atomic<bool> repaintQueued_{false};  // a repaint is on its way to the GUI thread
};

}  // namespace voxa::gui
