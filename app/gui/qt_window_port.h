// The window port of the Qt window: every call from any thread is queued to the GUI thread and
// returns at once; the window timers are Qt timers, one per kind and slot.
#pragma once

#include <QObject>
#include <map>

#include "app/window_port.h"

class QTimer;

namespace voxa::gui {

class MainWindow;

class QtWindowPort : public QObject, public app::WindowPort {
 public:
  // GUI thread: the port of `window`, which outlives it.
  explicit QtWindowPort(MainWindow& window);
  ~QtWindowPort() override;

  // WindowPort: queued to the GUI thread, in call order; pictureDrawn returns at once. Exception:
  // the rotation complaint of a Record command, asked on the GUI thread, is shown there and then
  // and returns once dismissed, so a "Record all" waits for it.
  void setSlotText(int slot, app::SlotText which, const std::string& text) override;
  void setSlotControls(int slot, const app::SlotControls& controls) override;
  void setPanTiltEnabled(bool enabled) override;
  void setStatusMessage(const std::string& text) override;
  void setClockText(const std::string& text) override;
  void armTimer(app::WindowTimer timer, int periodMs) override;
  void killTimer(app::WindowTimer timer) override;
  void postEvent(app::ChannelEvent event) override;
  void showMessageBox(const std::string& text, const std::string& caption) override;
  void pictureDrawn(int slot, int width, int height) override;

  // GUI thread: the period of armed `timer`, 0 when it is not armed.
  int timerPeriod(app::WindowTimer timer) const;
  // GUI thread: disarms every timer and drops everything queued from now on.
  void detach();

 private:
  template <typename Call>
  void post(Call call);
  void arm(app::WindowTimer timer, int periodMs);
  void disarm(app::WindowTimer timer);

  MainWindow& window_;
  std::map<app::WindowTimer, QTimer*> timers_;  // GUI thread; children of the port
  bool detached_ = false;                       // GUI thread
};

}  // namespace voxa::gui
