/*
 * Paints the icon at run time with QPainter, once for each size, instead of scaling one picture;
 * all measures are fractions of the size, so the proportions stay the same.
 */
#include "app/gui/program_icon.h"

#include <QPainter>
#include <QPixmap>

namespace voxa::gui {

namespace {

QPixmap drawIcon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0x1d, 0x35, 0x57));
  painter.drawRoundedRect(QRectF(0, 0, s, s), s * 0.18, s * 0.18);
  // Four screens, the lower right one recording.
  const qreal gap = s * 0.08;
  // Three gaps and two cells fill the width: at size 64 the gap is 5.12 and a cell 24.32.
  const qreal cell = (s - 3 * gap) / 2;
  for (int row = 0; row < 2; ++row) {
    for (int column = 0; column < 2; ++column) {
      const QRectF screen(gap + column * (cell + gap), gap + row * (cell + gap), cell, cell);
      painter.setBrush(QColor(0x0b, 0x0f, 0x14));
      painter.drawRect(screen);
      painter.setBrush(QColor(0x2e, 0xcc, 0x71));
      painter.drawEllipse(screen.center(), cell * 0.22, cell * 0.22);
    }
  }
  // Painted after the loop, or the lower right screen would cover it.
  painter.setBrush(QColor(0xe6, 0x39, 0x46));
  painter.drawEllipse(QPointF(s - gap - cell * 0.2, s - gap - cell * 0.2), cell * 0.12, cell * 0.12);
  return pixmap;
}

}  // namespace

QIcon programIcon() {
  QIcon icon;
  for (int size : {16, 32, 48, 64}) icon.addPixmap(drawIcon(size));
  return icon;
}

}  // namespace voxa::gui
