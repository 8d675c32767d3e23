/*
 * Builds the viewer's window from the control table and links it to the player core. Clicks, menu
 * entries, timers and channel events go down to the player, while slot texts, button states and
 * messages come back through setters on this window. The panel shows the buttons of one slot at a
 * time, chosen by the selector, and the other slots' state is still kept up to date behind it.
 * Construction runs in a fixed order, port, player, controls, then initialisation, and onDestroy()
 * takes the session side down once, whether closing or destruction comes first.
 */
#include "app/gui/main_window.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include "app/gui/about_dialog.h"
#include "app/gui/control_table.h"
#include "app/gui/message_box.h"
#include "app/gui/program_icon.h"
#include "app/gui/qt_window_port.h"
#include "app/gui/slot_text_view.h"
#include "app/gui/video_area.h"
#include "settings/settings_store.h"
#include "settings_ui/dev_setting.h"
#include "settings_ui/dialog_units.h"

namespace voxa::gui {

namespace {

using settings_ui::dialogRect;
using settings_ui::dialogUnits;

// The status bar is not in kControls; onCreate() adds it to the control map under this id.
constexpr int kStatusBarId = 59393;
// In pixels. The 0 is not used as a width.
constexpr std::array<int, 4> kPaneWidths = {0, 125, 45, 170};  // pane 0 stretches

// A text of blanks alone gives an empty string, which rebuildSelector() takes as a slot without a
// device.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

}  // namespace

MainWindow::MainWindow(MainWindowOptions options) : options_(std::move(options)) {
  // CustomizeWindowHint drops the default title bar buttons, so only those listed appear. Maximize
  // is left out because the window has a fixed size.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setWindowTitle(kTemplateCaption);
  // The player keeps working through this port, so the port has to exist first.
  port_ = std::make_unique<QtWindowPort>(*this);
  app::PlayerOptions playerOptions;
  playerOptions.settings = options_.settings;
  playerOptions.recorder = options_.recorder;
  playerOptions.audio = options_.audio;
  playerOptions.soundOutput = options_.soundOutput;
  // Must come before buildControls(), which hands the player's canvas to the video area.
  player_ = std::make_unique<app::Player>(*port_, playerOptions);
  buildControls();
  buildMenu();
  connectButtons();
  onCreate();
  onInitDialog();
}

// Covers a window destroyed without having been closed; after a close this call does nothing.
MainWindow::~MainWindow() { onDestroy(); }

void MainWindow::buildControls() {
  auto* client = new QWidget(this);
  client->setFixedSize(dialogUnits(kWindowWidthUnits), dialogUnits(kWindowHeightUnits) - kStatusBarHeight);
  setCentralWidget(client);
  for (const ControlSpec& spec : kControls) {
    const QRect rect = dialogRect(spec.left, spec.top, spec.width, spec.height);
    QWidget* widget = nullptr;
    switch (spec.kind) {
      case ControlKind::DropDown: {
        selector_ = new QComboBox(client);
        selector_->setMaxVisibleItems(4);
        // The table's height is the dropped list's; the closed box keeps its own height.
        widget = selector_;
        // The rectangle is set here with the combo box's own height, which is why the common
        // setGeometry below leaves out DropDown.
        widget->setGeometry(rect.x(), rect.y(), rect.width(), selector_->sizeHint().height());
        break;
      }
      case ControlKind::ReadOnlyEdit: {
        auto* edit = new QLineEdit(client);
        edit->setReadOnly(true);
        widget = edit;
        break;
      }
      case ControlKind::Button:
      case ControlKind::HiddenButton:
        widget = new QPushButton(spec.caption, client);
        widget->setVisible(spec.kind == ControlKind::Button);
        break;
      case ControlKind::GroupBox:
        widget = new QGroupBox(spec.caption, client);
        widget->lower();
        break;
      case ControlKind::VideoArea:
        videoArea_ = new VideoArea(player_->canvas(), client);
        videoArea_->onDoubleClick = [this](QPoint pos) { onVideoDoubleClick(pos); };
        widget = videoArea_;
        break;
    }
    if (spec.kind != ControlKind::DropDown) widget->setGeometry(rect);
    widget->setObjectName(QString::number(spec.id));
    // The map holds plain pointers for lookup; the widgets belong to their Qt parent.
    controls_[spec.id] = widget;
  }
  // Group boxes frame the controls drawn over them.
  for (int id : {kPtzGroupId, kVideoFrame}) controls_[id]->lower();
}

void MainWindow::buildMenu() {
  // Creates the entry, connects it and files it under its id, so that command() can find it later.
  const auto add = [this](QMenu* menu, const char* caption, int id, auto handler) {
    QAction* action = menu->addAction(caption);
    action->setData(id);
    connect(action, &QAction::triggered, this, handler);
    commands_[id] = action;
  };
  QMenu* setting = menuBar()->addMenu("Setting");
  add(setting, "Device Setting", kMenuDeviceSetting, [this] { onDeviceSetting(); });
  QMenu* all = menuBar()->addMenu("Control all");
  add(all, "Start all", kMenuStartAll, [this] { player_->startAll(); });
  add(all, "Stop all", kMenuStopAll, [this] { player_->stopAll(); });
  add(all, "Record all", kMenuRecordAll, [this] { player_->recordAll(); });
  add(all, "StopRec all", kMenuStopRecAll, [this] { player_->stopRecordAll(); });
  add(all, "Snapshot all", kMenuSnapshotAll, [this] { player_->snapshotAll(); });
  // A desktop gives a program no system menu of its own; the About entry goes where users look.
  QMenu* help = menuBar()->addMenu("Help");
  add(help, "VOXA Player(&A)...", kCommandAbout, [this] { onAbout(); });
}

void MainWindow::connectButtons() {
  const auto onClick = [this](int id, auto handler) {
    // The cast is unchecked, so an id passed here must belong to a push button.
    connect(static_cast<QPushButton*>(controls_[id]), &QPushButton::clicked, this, handler);
  };
  for (int slot = 1; slot <= app::kSlotCount; ++slot) {
    const SlotControlIds& ids = kSlotControlIds[slot - 1];
    // The slot is captured by value, since the loop variable is gone when the click comes.
    onClick(ids.start, [this, slot] { player_->startChannel(slot); });
    onClick(ids.stop, [this, slot] { player_->stopChannel(slot); });
    onClick(ids.snapshot, [this, slot] { player_->snapshot(slot); });
    onClick(ids.record, [this, slot] { player_->recordChannel(slot); });
    onClick(ids.stopRec, [this, slot] { player_->stopRecordChannel(slot); });
  }
  for (const PanTiltButton& button : kPanTiltButtons) {
    onClick(button.id, [this, command = button.command] { player_->panTiltClicked(command); });
  }
  connect(selector_, &QComboBox::currentIndexChanged, this, [this] { onSelectorChange(); });
}

void MainWindow::onCreate() {
  auto* bar = statusBar();
  bar->setObjectName(QString::number(kStatusBarId));
  bar->setSizeGripEnabled(false);
  bar->setFixedHeight(kStatusBarHeight);
  for (int pane = 0; pane < 4; ++pane) {
    panes_[pane] = new QLabel(bar);
    panes_[pane]->setTextFormat(Qt::PlainText);
    if (pane == 0) {
      bar->addWidget(panes_[pane], 1);
    } else {
      panes_[pane]->setFixedWidth(kPaneWidths[pane]);
      bar->addPermanentWidget(panes_[pane]);
    }
  }
  controls_[kStatusBarId] = bar;
  setStatusMessage("Ready");
  // Ties the window to its layout's size hint, so the user cannot resize it.
  layout()->setSizeConstraint(QLayout::SetFixedSize);
}

void MainWindow::onInitDialog() {
  setWindowIcon(programIcon());
  setWindowTitle(QString("%1(V%2)").arg(windowTitle(), kVersion));
  // Transport, the four status texts, disabled Snapshot/Record and pan/tilt, the clock and idle
  // picture timers, decoders and the sound output.
  initResult_ = player_->initialize(options_.initString);
  std::array<std::string, 4> dids;
  for (int slot = 1; slot <= 4; ++slot) dids[slot - 1] = options_.settings.readDid(slot);
  rebuildSelector(dids);
}

void MainWindow::onDestroy() {
  if (destroyed_) return;
  // Raised before the dialogs are ended, so a late accept does not rebuild the selector of a
  // closing window.
  destroyed_ = true;
  // Open Device Setting dialogs end unsaved: their OK would refill a selector that is gone.
  for (const auto& dialog : settingDialogs_) {
    // An entry is null when its dialog has already been deleted.
    if (dialog) dialog->reject();
  }
  settingDialogs_.clear();
  // Timers stop, recordings stop, connection and stop procedures still running are awaited, the
  // four sessions close in slot order, the transport is released and the sound output closed.
  player_->shutdown();
  // Comes last because the player still holds the port during shutdown.
  port_->detach();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (heldBox_ && heldBox_->isVisible()) {
    // A command waits for this box: it goes first, the window closes once the command returns.
    closeAfterHeldBox_ = true;
    // Ends the exec() in showHeldMessageBox(), which then sees the flag set above and closes the
    // window. Shutting down right here would pull the player away from the command still waiting
    // on the stack.
    heldBox_->reject();
    event->ignore();
    return;
  }
  onDestroy();
  event->accept();
}

// The slot must be 1 to 4, as it indexes the id table unchecked.
void MainWindow::selectSlot(int slot) {
  static_cast<QLineEdit*>(controls_[kDidBox])
      ->setText(QString::fromStdString(options_.settings.readDid(slot)));
  // Set before showRecordButtons(), which ignores any slot that is not on the panel.
  panelSlot_ = slot;
  // All slots' buttons share the same places, so everything is hidden before one set is shown.
  for (int other = 1; other <= app::kSlotCount; ++other) {
    const SlotControlIds& ids = kSlotControlIds[other - 1];
    for (int id : {ids.start, ids.stop, ids.snapshot, ids.record, ids.stopRec})
      controls_[id]->setVisible(false);
  }
  const SlotControlIds& ids = kSlotControlIds[slot - 1];
  for (int id : {ids.start, ids.stop, ids.snapshot}) controls_[id]->setVisible(true);
  showRecordButtons(slot, player_->slotControls(slot));
}

void MainWindow::showRecordButtons(int slot, const app::SlotControls& controls) {
  // Another slot's buttons must stay hidden; selectSlot() fetches its recording state when it
  // comes to the panel.
  if (slot != panelSlot_) return;
  const SlotControlIds& ids = kSlotControlIds[slot - 1];
  controls_[ids.record]->setVisible(!controls.recording);
  controls_[ids.stopRec]->setVisible(controls.recording);
}

void MainWindow::rebuildSelector(const std::array<std::string, 4>& dids) {
  {
    // Clearing and refilling change the current index, and without the blocker each change would
    // reach the player as a choice by the user.
    const QSignalBlocker quiet(selector_);
    // The user's choice stays when its slot is still configured; otherwise the first entry.
    const QString chosen = selector_->currentText();
    selector_->clear();
    for (const auto& c : app::kSlots) {
      if (!trimmed(dids[c.slot - 1]).empty()) selector_->addItem(c.name);
    }
    const int kept = chosen.isEmpty() ? -1 : selector_->findText(chosen);
    // The choice is kept by name, not by index: with slots 1, 3 and 4 listed, slot 4 is entry 2,
    // and it becomes entry 1 once slot 1 is emptied. An empty list gives -1.
    selector_->setCurrentIndex(kept >= 0 ? kept : selector_->count() > 0 ? 0 : -1);
  }
  const std::string text = trimmed(selector_->currentText().toStdString());
  player_->setSelectorText(text);
  const int slot = app::slotNamed(text);
  // With nothing to select, the panel still needs a slot and falls back to 1.
  selectSlot(slot != 0 ? slot : 1);
}

void MainWindow::onSelectorChange() {
  const int slot = player_->deviceChosen(trimmed(selector_->currentText().toStdString()));
  // A 0 from the player leaves the panel as it is.
  if (slot != 0) selectSlot(slot);
}

void MainWindow::onVideoDoubleClick(QPoint pos) { player_->videoAreaDoubleClicked(pos.x(), pos.y()); }

settings_ui::DevSetting* MainWindow::onDeviceSetting() {
  settings_ui::DevSettingHooks hooks;
  if (options_.messageBox) {
    // The function is copied, not reached through the window, because the dialog has no parent and
    // may outlive it.
    hooks.messageBox = [show = options_.messageBox](const QString& text) { show(text, kTemplateCaption); };
  }
  // The QPointer turns null when the window is deleted; destroyed_ covers the time between closing
  // and deletion.
  hooks.accepted = [window = QPointer<MainWindow>(this)](const std::array<std::string, 4>& dids) {
    if (window && !window->destroyed_) window->rebuildSelector(dids);
  };
  auto* dialog = new settings_ui::DevSetting(options_.settings, std::move(hooks));
  dialog->setWindowIcon(windowIcon());
  // Drops entries of dialogs that are gone, so the list does not grow with each opening.
  std::erase_if(settingDialogs_, [](const auto& open) { return open.isNull(); });
  settingDialogs_.emplace_back(dialog);
  dialog->show();
  return dialog;
}

AboutDialog* MainWindow::onAbout() {
  auto* about = new AboutDialog(kVersion, this);
  about->setWindowIcon(windowIcon());
  // open() returns at once, so the caller gets the dialog while it is still showing.
  about->open();
  return about;
}

void MainWindow::onTimer(app::WindowTimer timer) { player_->onTimer(timer); }

void MainWindow::onChannelEvent(app::ChannelEvent event) { player_->onChannelEvent(event); }

void MainWindow::setSlotText(int slot, app::SlotText which, const QString& text) {
  if (slot < 1 || slot > app::kSlotCount) return;
  const SlotControlIds& ids = kSlotControlIds[slot - 1];
  const int box = which == app::SlotText::Status          ? ids.statusBox
                  : which == app::SlotText::RecordingTime ? ids.recordTimeBox
                                                          : ids.statisticsBox;
  // Keeps the text as the core sent it, since the view may show it differently and
  // onSlotRestartArmed() needs the source again.
  QString& last = slotTexts_[slot - 1][static_cast<int>(which)];
  // Compared before the stored text is overwritten on the next line.
  const bool news = text != last;
  last = text;
  // The view depends on the kind of text: statistics go to the box unchanged, with no tool tip and
  // no status message.
  const SlotTextView view =
      which == app::SlotText::RecordingTime ? viewRecordingTime(slot, text.toStdString())
      : which == app::SlotText::Status      ? viewStatus(slot, text.toStdString(), slotRetries(slot))
                                            : SlotTextView{text.toStdString(), {}, {}};
  auto* edit = static_cast<QLineEdit*>(controls_[box]);
  edit->setText(QString::fromStdString(view.boxText));
  edit->setToolTip(QString::fromStdString(view.toolTip));
  // A text the core repeats (the recording time each second) is no news for the status bar.
  if (news && !view.statusMessage.empty()) setStatusMessage(QString::fromStdString(view.statusMessage));
}

// A running restart timer, seen by its period above 0, is what counts as retrying.
bool MainWindow::slotRetries(int slot) const {
  return port_->timerPeriod(app::slotTimer(app::TimerKind::SlotRestart, slot)) > 0;
}

// A status view depends on whether the slot retries, and the timer may be armed after the status
// text was set. The view is built again from the stored text, and only the tool tip and status bar
// are updated.
void MainWindow::onSlotRestartArmed(int slot) {
  if (slot < 1 || slot > app::kSlotCount || destroyed_) return;
  const QString status = slotTexts_[slot - 1][static_cast<int>(app::SlotText::Status)];
  const SlotTextView view = viewStatus(slot, status.toStdString(), slotRetries(slot));
  auto* edit = static_cast<QLineEdit*>(controls_[kSlotControlIds[slot - 1].statusBox]);
  // An equal tool tip means the view already took the retry into account, so the status message is
  // not repeated.
  if (edit->toolTip().toStdString() == view.toolTip) return;
  edit->setToolTip(QString::fromStdString(view.toolTip));
  if (!view.statusMessage.empty()) setStatusMessage(QString::fromStdString(view.statusMessage));
}

// Enabling applies to hidden slots too, so their buttons are right when selected; the swap of
// Record and StopRec is limited to the slot on the panel.
void MainWindow::setSlotControls(int slot, const app::SlotControls& controls) {
  if (slot < 1 || slot > app::kSlotCount) return;
  const SlotControlIds& ids = kSlotControlIds[slot - 1];
  controls_[ids.start]->setEnabled(controls.startEnabled);
  controls_[ids.snapshot]->setEnabled(controls.snapshotEnabled);
  controls_[ids.record]->setEnabled(controls.recordEnabled);
  showRecordButtons(slot, controls);
}

void MainWindow::setPanTiltEnabled(bool enabled) {
  for (const PanTiltButton& button : kPanTiltButtons) controls_[button.id]->setEnabled(enabled);
}

void MainWindow::setStatusMessage(const QString& text) { panes_[0]->setText(text); }

void MainWindow::setClockText(const QString& text) { panes_[1]->setText(text); }

// Does not wait for an answer. Returns null when the messageBox option took the text, so callers
// must not count on a box.
QMessageBox* MainWindow::showMessageBox(const QString& text, const QString& caption) {
  if (options_.messageBox) {
    options_.messageBox(text, caption);
    return nullptr;
  }
  QMessageBox* box = makeMessageBox(text, caption, this);
  box->setWindowIcon(windowIcon());
  box->show();
  return box;
}

void MainWindow::showHeldMessageBox(const QString& text, const QString& caption) {
  if (options_.messageBox) {
    options_.messageBox(text, caption);
    return;
  }
  heldBox_ = makeMessageBox(text, caption, this);
  heldBox_->setWindowIcon(windowIcon());
  // Blocks the calling command but runs a nested event loop, so timers, events and closeEvent()
  // can still arrive meanwhile.
  heldBox_->exec();
  if (closeAfterHeldBox_) {
    closeAfterHeldBox_ = false;
    // Posted instead of called, so the command that asked for the box returns before the window
    // closes.
    QTimer::singleShot(0, this, [this] { close(); });
  }
}

// Uses find() so that an unknown id gives null without adding an entry to the map.
QWidget* MainWindow::control(int id) const {
  const auto found = controls_.find(id);
  return found == controls_.end() ? nullptr : found->second;
}

QAction* MainWindow::command(int commandId) const {
  const auto found = commands_.find(commandId);
  return found == commands_.end() ? nullptr : found->second;
}

// A pane outside 0 to 3 gives an empty text.
QString MainWindow::paneText(int pane) const {
  return pane >= 0 && pane < 4 ? panes_[pane]->text() : QString();
}

}  // namespace voxa::gui
