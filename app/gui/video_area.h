// The video area of the main window: paints the core's video canvas (the idle picture with the
// newest picture of each place on top) and reports double-clicks.
#pragma once

#include <QImage>
#include <QWidget>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

#include "media/video_canvas.h"

namespace voxa::gui {

class VideoArea : public QWidget {
 public:
  static constexpr int kWidth = media::kVideoAreaWidth;
  static constexpr int kHeight = media::kVideoAreaHeight;

  // GUI thread, before any data reader runs: paints `canvas`, which outlives the area's drawing
  // threads (they all end before the area is destroyed).
  VideoArea(media::VideoCanvas& canvas, QWidget* parent);

  // Any thread: pictures of slot 1..4 put on the canvas, and those of them a repaint put on the
  // screen (a picture covered before the next repaint is drawn but never shown).
  uint64_t picturesDrawn(int slot) const { return drawn_[slot - 1].load(); }
  uint64_t picturesShown(int slot) const { return shown_[slot - 1].load(); }
  // Any thread: what the area shows now, composed from the canvas.
  QImage screenContent() const;
  // Any thread: the idle picture at the area's size.
  static QImage idlePicture();

  // GUI thread: called on a double-click with the position inside the area.
  std::function<void(QPoint)> onDoubleClick;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  // Drawing thread (a data reader's, or the GUI thread's for the idle picture).
  void onCanvasChanged(int slot);

  media::VideoCanvas& canvas_;
  const QImage idle_;
  std::array<std::atomic<uint64_t>, 4> drawn_{};
  std::array<std::atomic<uint64_t>, 4> shown_{};
  std::array<uint64_t, 4> lastShownOrder_{};  // GUI thread: top layer order of each slot last painted
  std::atomic<bool> repaintQueued_{false};    // a repaint is on its way to the GUI thread
};

}  // namespace voxa::gui
