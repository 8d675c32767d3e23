// The message boxes the core asks for, as the window shows them.
#pragma once

#include <QString>

class QMessageBox;
class QWidget;

namespace voxa::gui {

// A caption as a one-line window title: each line break becomes a space and runs of blanks
// shrink to one, so no stray characters reach a title bar that cannot break lines.
QString titleFromCaption(const QString& caption);

// GUI thread: a new box for `text` under `caption`, deleted when closed, not yet shown. The sound
// device box is a warning without an owner (nothing to do with one window, and the window must
// stay usable behind it); every other box is an information box modal to `window`.
QMessageBox* makeMessageBox(const QString& text, const QString& caption, QWidget* window);

}  // namespace voxa::gui
