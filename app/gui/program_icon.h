// The program's own icon: four screens in a two-by-two grid, the way the window shows the slots.
#pragma once

#include <QIcon>

namespace voxa::gui {

// GUI thread: the icon at 16, 32, 48 and 64 pixels.
QIcon programIcon();

}  // namespace voxa::gui
