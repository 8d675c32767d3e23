#include "app/gui/video_area.h"

#include <QMouseEvent>
#include <QPainter>

namespace voxa::gui {

VideoArea::VideoArea(QWidget* parent) : QWidget(parent), screen_(idlePicture()) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  setPalette(black);
  setAutoFillBackground(true);
}

QImage VideoArea::idlePicture() {
  QImage idle(kWidth, kHeight, QImage::Format_RGB32);
  idle.fill(Qt::black);
  const QRgb green = qRgb(0, 255, 0);
  for (int y = 0; y < kHeight; ++y) {
    idle.setPixel(535, y, green);
    idle.setPixel(536, y, green);
  }
  for (int x = 0; x < kWidth; ++x) {
    idle.setPixel(x, 304, green);
    idle.setPixel(x, 305, green);
  }
  return idle;
}

VideoArea::Placement VideoArea::placeFor(int slot, int width, int height) {
  const QRect whole(0, 0, width, height);
  if (layout_.runningCount.load() < 2) return {whole, true};
  if (layout_.singleView.load()) return {whole, slot == layout_.selectedSlot.load()};
  if (layout_.leftSingleViewMark.exchange(false)) layout_.repaintRequest.store(true);
  if (slot < 1 || slot > 4) return {QRect(0, 0, 0, 0), true};
  const int halfW = width / 2;
  const int halfH = height / 2;
  const bool right = slot == 2 || slot == 4;
  const bool lower = slot == 3 || slot == 4;
  return {QRect(right ? halfW + 3 : 0, lower ? halfH + 3 : 0, halfW - 2, halfH - 2), true};
}

void VideoArea::renderPicture(const uint8_t* bgr, int width, int height, int slot) {
  if (width <= 0 || height <= 0 || slot < 1 || slot > 4) return;
  const Placement place = placeFor(slot, kWidth, kHeight);
  if (!place.draw || place.rect.isEmpty()) return;
  const QImage picture(bgr, width, height, width * 3, QImage::Format_BGR888);
  {
    std::lock_guard lock(screenLock_);
    QPainter painter(&screen_);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(place.rect, picture);
    drawnSincePaint_[slot - 1] = true;
  }
  drawn_[slot - 1].fetch_add(1);
  scheduleRepaint();
}

void VideoArea::showIdlePicture() {
  {
    std::lock_guard lock(screenLock_);
    screen_ = idlePicture();
  }
  update();
}

QImage VideoArea::screenContent() const {
  std::lock_guard lock(screenLock_);
  return screen_.copy();
}

void VideoArea::scheduleRepaint() {
  if (repaintQueued_.exchange(true)) return;  // one repaint covers every picture drawn before it
  QMetaObject::invokeMethod(
      this,
      [this] {
        repaintQueued_.store(false);
        update();
      },
      Qt::QueuedConnection);
}

void VideoArea::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  std::lock_guard lock(screenLock_);
  painter.drawImage(QRect(0, 0, width(), height()), screen_);
  for (int i = 0; i < 4; ++i) {
    if (!drawnSincePaint_[i]) continue;
    drawnSincePaint_[i] = false;
    shown_[i].fetch_add(1);
  }
}

void VideoArea::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && onDoubleClick) onDoubleClick(event->position().toPoint());
}

}  // namespace voxa::gui
