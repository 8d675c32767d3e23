/*
 * Paints the canvas on the GUI thread while other threads may be changing it. The change listener
 * set in the constructor counts each slot's change and queues a repaint unless one is pending;
 * paintEvent then draws the canvas's current frame over the idle picture and counts the slots that
 * show something newer.
 */
#include "app/gui/video_area.h"

#include <QMouseEvent>
#include <QPainter>

namespace voxa::gui {

namespace {

// A BGR picture (rows top-down, no padding) as an image sharing its pixels.
QImage wrap(const media::Picture& picture) {
  // The image only borrows the pixels, so the picture must outlive it. The row length is passed
  // because QImage would otherwise expect rows padded to four bytes.
  return QImage(picture.bgr.data(), picture.width, picture.height, picture.width * 3, QImage::Format_BGR888);
}

}  // namespace

VideoArea::VideoArea(media::VideoCanvas& canvas, QWidget* parent)
    : QWidget(parent), canvas_(canvas), idle_(idlePicture()) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  setPalette(black);
  setAutoFillBackground(true);
  canvas_.setChangeListener([this](int slot, uint32_t) { onCanvasChanged(slot); });
}

QImage VideoArea::idlePicture() {
  // The conversion copies the pixels, which is needed because the temporary picture is gone after
  // this statement.
  return wrap(media::VideoCanvas::idlePicture(kWidth, kHeight)).convertToFormat(QImage::Format_RGB32);
}

QImage VideoArea::screenContent() const {
  return wrap(canvas_.compose()).convertToFormat(QImage::Format_RGB32);
}

void VideoArea::onCanvasChanged(int slot) {
  if (slot >= 1 && slot <= 4) drawn_[slot - 1].fetch_add(1);
  if (repaintQueued_.exchange(true)) return;  // one repaint covers every change before it
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before update, so a change arriving from here on queues a repaint of its own.
        repaintQueued_.store(false);
        update();
      },
      Qt::QueuedConnection);
}

void VideoArea::paintEvent(QPaintEvent*) {
  const media::CanvasFrame frame = canvas_.frame();
  QPainter painter(this);
  painter.drawImage(0, 0, idle_);
  std::array<uint64_t, 4> topOrder{};
  for (const media::CanvasLayer& layer : frame.layers) {
    const QRect rect(layer.rect.x, layer.rect.y, layer.rect.width, layer.rect.height);
    if (layer.picture) {
      painter.drawImage(rect.topLeft(), wrap(*layer.picture));
    } else {
      painter.fillRect(rect, Qt::black);
    }
    if (layer.slot >= 1 && layer.slot <= 4)
      topOrder[layer.slot - 1] = std::max(topOrder[layer.slot - 1], layer.order);
  }
  for (int i = 0; i < 4; ++i) {
    // Counts a slot once per repaint, and only for a newer top layer: going from order 7 to 9 adds
    // one, repainting 9 adds nothing.
    if (topOrder[i] <= lastShownOrder_[i]) continue;
    lastShownOrder_[i] = topOrder[i];
    shown_[i].fetch_add(1);
  }
}

void VideoArea::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && onDoubleClick) onDoubleClick(event->position().toPoint());
}

}  // namespace voxa::gui
