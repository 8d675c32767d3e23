// The About box: program name with version, and the transport library's version.
#pragma once

#include <QDialog>
#include <cstdint>

class QLabel;

namespace voxa::gui {

class AboutDialog : public QDialog {
 public:
  static constexpr int kVersionLine = 1027;
  static constexpr int kApiLine = 1026;

  // GUI thread: `version` is the program's "%d.%d.%d.%d" text.
  AboutDialog(const QString& version, QWidget* parent);

  // GUI thread: the text of line kVersionLine or kApiLine.
  QString lineText(int id) const;

  // Any thread: "API V%d.%d.%d.%d" of a packed version, highest byte first, each byte signed.
  static QString apiVersionText(uint32_t packed);

 private:
  QLabel* versionLine_;
  QLabel* apiLine_;
};

}  // namespace voxa::gui
