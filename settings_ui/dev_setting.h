// The Device Setting dialog: the four slots' DID, security code, recording rotation minutes and
// save folder, loaded from the settings store when it opens and written back on OK.
#pragma once

#include <QDialog>
#include <QString>
#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "settings/settings_store.h"

class QLineEdit;
class QPushButton;

namespace voxa::settings_ui {

class FolderDialog;

struct DevSettingHooks {
  // GUI thread: shows a message about the dialog's input; empty: a modal message box.
  std::function<void(const QString& text)> messageBox;
  // GUI thread: OK closed the dialog; gets the four DIDs as entered (index 0 is slot 1).
  std::function<void(const std::array<std::string, 4>& dids)> accepted;
  // GUI thread: runs a folder picker and returns its result; empty: FolderDialog::browse.
  std::function<int(FolderDialog& picker)> browse;
};

class DevSetting : public QDialog {
 public:
  // Longest texts the edits take.
  static constexpr int kDidLimit = 17;
  static constexpr int kCodeLimit = 33;
  static constexpr int kMinutesLimit = 2;

  // Control ids per slot (index 0 is slot 1).
  static constexpr std::array<int, 4> kDidEdits = {1048, 1049, 1050, 1051};
  static constexpr std::array<int, 4> kCodeEdits = {1059, 1062, 1065, 1068};
  static constexpr std::array<int, 4> kMinutesEdits = {1071, 1072, 1073, 1074};
  static constexpr std::array<int, 4> kPathEdits = {1060, 1063, 1066, 1069};
  static constexpr std::array<int, 4> kBrowseButtons = {1061, 1064, 1067, 1070};
  static constexpr int kOkButton = 1;
  static constexpr int kCancelButton = 2;

  // GUI thread: a dialog without an owner window over `store`, its fields loaded; the caller shows it.
  DevSetting(settings::SettingsStore store, DevSettingHooks hooks);

  // GUI thread: fills the sixteen edits from the store.
  void loadFields();
  // GUI thread: writes the sixteen texts as they stand; false when the store could not be written.
  bool saveFields();
  // GUI thread: OK: writes the fields, then checks the limits; a text over its limit keeps the
  // dialog open with "Enter no more than %1 characters.".
  void accept() override;
  // GUI thread: the "..." button of slot 1..4.
  void browseForSlot(int slot);

  // Offset of each new dialog from an open one it would otherwise lie on.
  static constexpr QPoint kCascadeStep{24, 24};
  // Any thread: where a new window of `size` goes, starting from `proposed`, so that it does not
  // lie on one of `taken` (positions of open ones; within half a step counts as on it): one step
  // down and right per window found there, back at the top left of `area` when the next step
  // would push it past the area's bottom or right edge (an edge it does not fit anyway is ignored).
  static QPoint cascadePosition(QPoint proposed, QSize size, const std::vector<QPoint>& taken, QRect area);
  // GUI thread: a first show places the dialog clear of the other open Device Setting dialogs.
  void setVisible(bool visible) override;

  // GUI thread: the control with `id`, null when there is none.
  QWidget* control(int id) const;
  QLineEdit* edit(int id) const;

 private:
  QLineEdit* addEdit(int id, QWidget* parent, const QRect& rect);
  void buildSlot(int slot, QWidget* group);
  bool limitsHold();
  void showMessage(const QString& text);

  settings::SettingsStore store_;
  DevSettingHooks hooks_;
  std::map<int, QWidget*> controls_;
};

}  // namespace voxa::settings_ui
