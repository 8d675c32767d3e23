// Dialog units to pixels: the window layouts are given in dialog units and drawn at 1.5 pixels
// per unit, rounded half up like the platform's own dialog-unit mapping.
#pragma once

#include <QRect>

namespace voxa::settings_ui {

constexpr int dialogUnits(int units) { return (units * 3 + 1) / 2; }

// A rectangle given as left, top, width, height in dialog units.
inline QRect dialogRect(int left, int top, int width, int height) {
  return {dialogUnits(left), dialogUnits(top), dialogUnits(width), dialogUnits(height)};
}

}  // namespace voxa::settings_ui
