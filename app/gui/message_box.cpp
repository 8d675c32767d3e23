/*
 * Builds the core's message boxes for the caller to show; the caption both selects the kind of box
 * and, flattened to one line, becomes its title.
 */
#include "app/gui/message_box.h"

#include <QMessageBox>

#include "media/audio_player.h"

namespace voxa::gui {

QString titleFromCaption(const QString& caption) {
  QString title = caption;
  title.replace(QLatin1String("\r\n"), QLatin1String(" "));
  title.replace(QLatin1Char('\n'), QLatin1Char(' '));
  title.replace(QLatin1Char('\r'), QLatin1Char(' '));
  return title.simplified();
}

QMessageBox* makeMessageBox(const QString& text, const QString& caption, QWidget* window) {
  // Matched against the caption as passed in, before titleFromCaption changes any blanks or line
  // breaks.
  const bool soundBox = caption == QLatin1String(media::kAudioMessageCaption);
  auto* box = new QMessageBox(soundBox ? QMessageBox::Warning : QMessageBox::Information,
                              titleFromCaption(caption), text, QMessageBox::Ok, soundBox ? nullptr : window);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(soundBox ? Qt::NonModal : Qt::WindowModal);
  return box;
}

}  // namespace voxa::gui
