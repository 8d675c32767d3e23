// The program's main window: the four slots' buttons behind the device selector, the pan/tilt
// panel, the video area with the slots' status, recording time and statistics boxes, the menu of
// commands for all slots and the status bar with its clock.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/player.h"
#include "app/window_port.h"
#include "settings/settings_store.h"

class QAction;
class QComboBox;
class QLabel;
class QMessageBox;

namespace voxa::settings_ui {
class DevSetting;
}

namespace voxa::gui {

class QtWindowPort;
class VideoArea;
class AboutDialog;

struct MainWindowOptions {
  settings::SettingsStore settings;       // default: the user's own settings store
  std::optional<std::string> initString;  // the transport's; none: the caller initialised it
  // GUI thread: shows an information box; empty: a window-modal message box.
  std::function<void(const QString& text, const QString& caption)> messageBox;
  record::Recorder* recorder = nullptr;      // null: the core's own, writing MP4 files
  media::AudioSink* audio = nullptr;         // null: sound goes to soundOutput
  media::WaveOutput* soundOutput = nullptr;  // null: no sound device, the cameras are silent
};

// Everything of the window lives on the GUI thread; other threads reach it only through its port.
class MainWindow : public QMainWindow {
 public:
  static constexpr const char* kVersion = "2.3.7.1";
  static constexpr const char* kTemplateCaption = "VOXAPlayer";

  // GUI thread: builds the window and runs its creation and initialisation; the caller shows it.
  explicit MainWindow(MainWindowOptions options);
  // GUI thread: tears down (onDestroy) when that has not happened yet.
  ~MainWindow() override;

  // GUI thread, once: timers off, open Device Setting dialogs closed unsaved, recordings stopped,
  // running connection and stop procedures ended, sessions closed in slot order, transport released.
  void onDestroy();

  // GUI thread: shows slot 1..4's buttons and DID.
  void selectSlot(int slot);
  // GUI thread: refills the device selector from the four DIDs (index 0 is slot 1), keeping the
  // chosen entry when it is still listed (else the first).
  void rebuildSelector(const std::array<std::string, 4>& dids);
  // GUI thread: the user changed the selector's choice.
  void onSelectorChange();
  // GUI thread: a double-click at `pos` inside the video area.
  void onVideoDoubleClick(QPoint pos);
  // GUI thread: "Device Setting": opens a new dialog without an owner and returns it.
  settings_ui::DevSetting* onDeviceSetting();
  // GUI thread: "VOXA Player(&A)...": opens the About box (window-modal) and returns it.
  AboutDialog* onAbout();

  // GUI thread: what the port hands over; the window paints it as it is.
  void onTimer(app::WindowTimer timer);
  void onChannelEvent(app::ChannelEvent event);
  void setSlotText(int slot, app::SlotText which, const QString& text);
  void setSlotControls(int slot, const app::SlotControls& controls);
  void setPanTiltEnabled(bool enabled);
  void setStatusMessage(const QString& text);
  void setClockText(const QString& text);
  // GUI thread: hands the box to the options' hook (null returned) or shows and returns it.
  QMessageBox* showMessageBox(const QString& text, const QString& caption);
  // GUI thread: shows the box (or hands it to the options' hook) and returns once it is dismissed;
  // timers and events are served meanwhile. Closing the window meanwhile closes the box first.
  void showHeldMessageBox(const QString& text, const QString& caption);
  // GUI thread: slot 1..4's automatic restart was armed.
  void onSlotRestartArmed(int slot);

  // GUI thread: the control with `id` (table ids, 59393 for the status bar), null when none.
  QWidget* control(int id) const;
  QAction* command(int commandId) const;
  QString paneText(int pane) const;
  app::Player& player() { return *player_; }
  QtWindowPort& port() { return *port_; }
  VideoArea& videoArea() { return *videoArea_; }
  // GUI thread: the slot whose buttons the panel shows.
  int panelSlot() const { return panelSlot_; }
  // GUI thread: the P2P initialisation result (-1 until it succeeded).
  int32_t initResult() const { return initResult_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void buildControls();
  void buildMenu();
  void onCreate();
  void onInitDialog();
  void connectButtons();
  // GUI thread: shows the Record or the StopRec button of the panel's slot, as its controls say.
  void showRecordButtons(int slot, const app::SlotControls& controls);
  // GUI thread: whether slot 1..4 restarts by itself (its restart timer is armed).
  bool slotRetries(int slot) const;

  MainWindowOptions options_;
  std::unique_ptr<QtWindowPort> port_;
  std::unique_ptr<app::Player> player_;
  std::map<int, QWidget*> controls_;  // GUI thread; children of the window
  std::map<int, QAction*> commands_;  // GUI thread
  std::array<QLabel*, 4> panes_{};
  QComboBox* selector_ = nullptr;
  VideoArea* videoArea_ = nullptr;
  std::vector<QPointer<settings_ui::DevSetting>> settingDialogs_;  // GUI thread
  std::array<std::array<QString, 3>, 4> slotTexts_;  // GUI thread: the core's last texts per slot
  QPointer<QMessageBox> heldBox_;                    // GUI thread: the box a command waits for, if any
  bool closeAfterHeldBox_ = false;  // GUI thread: the window was closed while heldBox_ was up
  int panelSlot_ = 1;
  int32_t initResult_ = -1;
  bool destroyed_ = false;
};

}  // namespace voxa::gui
