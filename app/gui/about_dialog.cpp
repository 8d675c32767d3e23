/*
 * Builds a small fixed-size dialog whose two text lines are filled once, in the constructor, and
 * can be read back by id; the second line comes from the version number that the P2P library
 * reports.
 */
#include "app/gui/about_dialog.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>

#include "app/gui/program_icon.h"
#include "p2p/p2p_api.h"

namespace voxa::gui {

AboutDialog::AboutDialog(const QString& version, QWidget* parent)
    : QDialog(parent), versionLine_(new QLabel(this)), apiLine_(new QLabel(this)) {
  setWindowTitle("VOXA Player");
  // Closing deletes the dialog, so a pointer to it is good only until then.
  setAttribute(Qt::WA_DeleteOnClose);
  auto* icon = new QLabel(this);
  icon->setPixmap(programIcon().pixmap(32, 32));
  versionLine_->setText(QString("%1 %2").arg(windowTitle(), version));
  apiLine_->setText(apiVersionText(P2P_GetAPIVersion()));
  auto* ok = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(ok, &QDialogButtonBox::accepted, this, &QDialog::accept);

  auto* layout = new QGridLayout(this);
  layout->addWidget(icon, 0, 0, 2, 1, Qt::AlignTop);
  layout->addWidget(versionLine_, 0, 1);
  layout->addWidget(apiLine_, 1, 1);
  layout->addWidget(ok, 0, 2, 2, 1, Qt::AlignTop);
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

QString AboutDialog::lineText(int id) const {
  if (id == kVersionLine) return versionLine_->text();
  if (id == kApiLine) return apiLine_->text();
  return {};
}

QString AboutDialog::apiVersionText(uint32_t packed) {
  // The cast to int8_t keeps the sign: 0x020005FF becomes "API V2.0.5.-1", not 255.
  const auto byteAt = [packed](int shift) { return static_cast<int>(static_cast<int8_t>(packed >> shift)); };
  return QString("API V%1.%2.%3.%4").arg(byteAt(24)).arg(byteAt(16)).arg(byteAt(8)).arg(byteAt(0));
}

}  // namespace voxa::gui
