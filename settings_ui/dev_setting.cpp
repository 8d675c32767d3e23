/*
 * Lays out one group of controls per slot, fills them from the settings store and writes them back
 * on OK. The controls are registered by number in controls_ while the constructor runs; loading,
 * saving, limit checks and browsing all find them again through edit(), so the layout has to be
 * complete before the first load. TypingLimit objects hold back typed input only, which is why
 * accept() checks the lengths again before it closes the dialog and hands the DIDs to the accepted
 * hook.
 */
#include "settings_ui/dev_setting.h"

#include <QApplication>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <algorithm>
#include <cstdlib>

#include "settings_ui/dialog_units.h"
#include "settings_ui/folder_dialog.h"

namespace voxa::settings_ui {

namespace {

constexpr unsigned kReturnOnlyFileSystemFolders = 0x0001;

// Typing may not make the text longer than `limit`, nor (for digit fields) add anything but
// digits: such an edit is taken back at once. A longer text put in by the program stays whole and
// can still be shortened, as with the platform's own edit limits.
class TypingLimit : public QObject {
 public:
  // The edit is also the QObject parent, so the limiter is deleted with it and callers can drop
  // the pointer that `new` returns. Create it while the edit is still empty, since previous_
  // starts empty too.
  TypingLimit(QLineEdit* edit, int limit, bool digitsOnly)
      : QObject(edit), edit_(edit), limit_(limit), digitsOnly_(digitsOnly) {
    // textEdited fires for user edits only and comes before textChanged, so onEdited still finds
    // the text from before the edit in previous_. Text set with setText() skips this check.
    connect(edit, &QLineEdit::textEdited, this, [this](const QString& text) { onEdited(text); });
    // Every accepted change, typed or set, is where the next edit starts from.
    connect(edit, &QLineEdit::textChanged, this, [this](const QString& text) {
      // A change taken back inside its own notification arrives afterwards with the stale text.
      if (text != edit_->text()) return;
      previous_ = text;
      previousCursor_ = edit_->cursorPosition();
    });
  }

 private:
  void onEdited(const QString& text) {
    // Growth over the limit is refused, shrinking is not: with a limit of 2, "60" to "605" is
    // taken back, while a loaded text of 40 characters under a limit of 17 may be cut to 39.
    const bool tooLong = text.size() > limit_ && text.size() > previous_.size();
    // Counts are compared so that non-digits set by the program do not block later edits; "6" to
    // "6a" goes from 0 to 1 and is taken back.
    const bool foreign = digitsOnly_ && nonDigits(text) > nonDigits(previous_);
    if (!tooLong && !foreign) return;
    // Both values are copied first because setText() emits textChanged, whose handler overwrites
    // previous_ and previousCursor_ before the cursor is put back.
    const QString kept = previous_;
    const int cursor = previousCursor_;
    edit_->setText(kept);
    edit_->setCursorPosition(cursor);
  }

  static int nonDigits(const QString& text) {
    int count = 0;
    for (const QChar c : text) count += (c < '0' || c > '9') ? 1 : 0;
    return count;
  }

  QLineEdit* const edit_;
  const int limit_;
  const bool digitsOnly_;
  QString previous_;
  // Cursor position at the last accepted change, not after mere cursor movement.
  int previousCursor_ = 0;
};

QString qs(const std::string& text) { return QString::fromStdString(text); }

void addLabel(const QString& text, QWidget* parent, const QRect& rect) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setGeometry(rect);
}

}  // namespace

// The dialog deletes itself when closed, so it must be created with `new`. Sizes are in dialog
// units: 627 by 328 becomes 941 by 492 pixels.
DevSetting::DevSetting(settings::SettingsStore store, DevSettingHooks hooks)
    : QDialog(nullptr), store_(std::move(store)), hooks_(std::move(hooks)) {
  setWindowTitle("Device Setting");
  setAttribute(Qt::WA_DeleteOnClose);
  setFixedSize(dialogUnits(627), dialogUnits(328));
  const std::array<QPoint, 4> groupOrigins = {QPoint(7, 7), QPoint(327, 7), QPoint(7, 151), QPoint(327, 151)};
  for (int slot = 1; slot <= 4; ++slot) {
    const QPoint at = groupOrigins[slot - 1];
    auto* group = new QGroupBox(QString("Device%1").arg(slot), this);
    group->setGeometry(dialogRect(at.x(), at.y(), 293, 137));
    // Negated slot numbers, -1 to -4, cannot collide with the positive ids of the other controls.
    controls_[-slot] = group;  // group boxes have no id of their own
    buildSlot(slot, group);
  }
  auto* ok = new QPushButton("OK", this);
  ok->setGeometry(dialogRect(459, 303, 75, 17));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &DevSetting::accept);
  controls_[kOkButton] = ok;
  auto* cancel = new QPushButton("Cancel", this);
  cancel->setGeometry(dialogRect(545, 303, 75, 17));
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  controls_[kCancelButton] = cancel;
  // Has to come last: loadFields() dereferences the edits that buildSlot() registered.
  loadFields();
}

QLineEdit* DevSetting::addEdit(int id, QWidget* parent, const QRect& rect) {
  auto* edit = new QLineEdit(parent);
  edit->setGeometry(rect);
  controls_[id] = edit;
  return edit;
}

// Creates the controls of one slot inside its group box, with positions relative to that box.
// `slot` must be 1 to 4, as it indexes the id arrays as slot - 1.
void DevSetting::buildSlot(int slot, QWidget* group) {
  const int i = slot - 1;
  addLabel("DID:", group, dialogRect(10, 20, 60, 10));
  QLineEdit* did = addEdit(kDidEdits[i], group, dialogRect(80, 18, 140, 14));
  new TypingLimit(did, kDidLimit, false);

  addLabel("Security Code:", group, dialogRect(10, 42, 66, 10));
  QLineEdit* code = addEdit(kCodeEdits[i], group, dialogRect(80, 40, 140, 14));
  code->setEchoMode(QLineEdit::Password);
  new TypingLimit(code, kCodeLimit, false);

  addLabel("Rec file rotate: every", group, dialogRect(10, 64, 86, 10));
  QLineEdit* minutes = addEdit(kMinutesEdits[i], group, dialogRect(98, 62, 21, 14));
  new TypingLimit(minutes, kMinutesLimit, true);
  addLabel("mins", group, dialogRect(123, 64, 24, 10));

  addLabel("Save video or snapshot path:", group, dialogRect(10, 86, 150, 10));
  QLineEdit* path = addEdit(kPathEdits[i], group, dialogRect(10, 100, 250, 14));
  // The path changes only through the browse button or a load, so it needs no typing limit.
  path->setReadOnly(true);
  auto* browse = new QPushButton("...", group);
  browse->setGeometry(dialogRect(265, 100, 20, 14));
  controls_[kBrowseButtons[i]] = browse;
  connect(browse, &QPushButton::clicked, this, [this, slot] { browseForSlot(slot); });
}

// Steps away from occupied positions until a free one is found. With windows at (100,100) and
// (124,124), a proposal of (100,100) ends at (148,148). The number of rounds is bounded, so the
// last candidate is returned even if it is still taken.
QPoint DevSetting::cascadePosition(QPoint proposed, QSize size, const std::vector<QPoint>& taken,
                                   QRect area) {
  const auto isTaken = [&](QPoint at) {
    // Both axes must be close: with a step of 24, an offset of 11 pixels counts as taken and 12
    // does not.
    return std::any_of(taken.begin(), taken.end(), [&](QPoint other) {
      return std::abs(other.x() - at.x()) < kCascadeStep.x() / 2 &&
             std::abs(other.y() - at.y()) < kCascadeStep.y() / 2;
    });
  };
  const bool fitsWide = size.width() <= area.width();
  const bool fitsHigh = size.height() <= area.height();
  QPoint at = proposed;
  // Each open window moves the candidate at most once; one more round covers a restart.
  for (size_t tries = 0; tries <= 2 * taken.size() + 1 && isTaken(at); ++tries) {
    QPoint next = at + kCascadeStep;
    const bool pastRight = fitsWide && next.x() + size.width() > area.x() + area.width();
    const bool pastBottom = fitsHigh && next.y() + size.height() > area.y() + area.height();
    // Passing one edge restarts both coordinates. An axis on which the window is larger than the
    // area goes back to its proposed value instead.
    if (pastRight || pastBottom)
      next = QPoint(fitsWide ? area.x() : proposed.x(), fitsHigh ? area.y() : proposed.y());
    at = next;
  }
  return at;
}

void DevSetting::setVisible(bool visible) {
  // move() sets WA_Moved, so a position chosen by the caller is kept and a later show does not
  // place the dialog again.
  if (visible && !isVisible() && !testAttribute(Qt::WA_Moved)) {
    std::vector<QPoint> taken;
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (window != this && window->isVisible() && dynamic_cast<DevSetting*>(window) != nullptr)
        taken.push_back(window->pos());
    }
    const QRect area = screen()->availableGeometry();
    const QPoint centred = area.center() - QPoint(width() / 2, height() / 2);
    move(cascadePosition(centred, frameGeometry().size(), taken, area));
  }
  QDialog::setVisible(visible);
}

QWidget* DevSetting::control(int id) const {
  const auto found = controls_.find(id);
  return found == controls_.end() ? nullptr : found->second;
}

// Null for an unknown id and also for a control that is not a line edit.
QLineEdit* DevSetting::edit(int id) const { return qobject_cast<QLineEdit*>(control(id)); }

void DevSetting::loadFields() {
  const auto all = store_.readAllSettings();
  for (int i = 0; i < 4; ++i) {
    // setText() passes the typing limits by, so an overlong stored value appears whole and becomes
    // the baseline for later edits.
    edit(kDidEdits[i])->setText(qs(all[i].did));
    edit(kCodeEdits[i])->setText(qs(all[i].password));
    edit(kMinutesEdits[i])->setText(qs(all[i].recTime));
    edit(kPathEdits[i])->setText(qs(all[i].saveFilePath));
  }
}

bool DevSetting::saveFields() {
  std::array<settings::ChannelSettings, 4> all;
  for (int i = 0; i < 4; ++i) {
    all[i].did = edit(kDidEdits[i])->text().toStdString();
    all[i].password = edit(kCodeEdits[i])->text().toStdString();
    all[i].recTime = edit(kMinutesEdits[i])->text().toStdString();
    all[i].saveFilePath = edit(kPathEdits[i])->text().toStdString();
  }
  return store_.writeAllSettings(all);
}

// Catches overlong texts that came from the store and were never shortened. It stops at the first
// one, slot by slot, and selects it for the user to correct; save paths have no limit here.
bool DevSetting::limitsHold() {
  for (int i = 0; i < 4; ++i) {
    for (const auto& [id, limit] : {std::pair{kDidEdits[i], kDidLimit}, std::pair{kCodeEdits[i], kCodeLimit},
                                    std::pair{kMinutesEdits[i], kMinutesLimit}}) {
      QLineEdit* field = edit(id);
      if (field->text().size() <= limit) continue;
      showMessage(QString("Enter no more than %1 characters.").arg(limit));
      field->setFocus();
      field->selectAll();
      return false;
    }
  }
  return true;
}

void DevSetting::accept() {
  saveFields();
  if (!limitsHold()) return;
  std::array<std::string, 4> dids;
  for (int i = 0; i < 4; ++i) dids[i] = edit(kDidEdits[i])->text().toStdString();
  // The callback may open windows of its own; the dialog is closed first so it never outlives it.
  const auto accepted = hooks_.accepted;
  QDialog::accept();
  if (accepted) accepted(dids);
}

void DevSetting::browseForSlot(int slot) {
  QLineEdit* path = edit(kPathEdits[slot - 1]);
  FolderDialog picker(QDir::toNativeSeparators(path->text()), kReturnOnlyFileSystemFolders, this);
  const int result = hooks_.browse ? hooks_.browse(picker) : picker.browse();
  // The picker's selectedPath() follows the tree selection even if the user then cancels, so the
  // result has to be tested before the path is taken.
  if (result == FolderDialog::kResultOk) path->setText(picker.selectedPath());
}

void DevSetting::showMessage(const QString& text) {
  if (hooks_.messageBox) {
    hooks_.messageBox(text);
  } else {
    QMessageBox::warning(this, windowTitle(), text);
  }
}

}  // namespace voxa::settings_ui
