// The window port of the Qt window: every call from any thread is queued to the GUI thread and
// returns at once; the window timers are Qt timers keeping their ids.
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

  // WindowPort: queued to the GUI thread, in call order; pictureDrawn returns at once.
  void setText(int controlId, const std::string& text) override;
  void setStatusBarText(int pane, const std::string& text) override;
  void setControlEnabled(int controlId, bool enabled) override;
  void setControlVisible(int controlId, bool visible) override;
  void armTimer(int timerId, int periodMs) override;
  void killTimer(int timerId) override;
  void postEvent(app::ChannelEvent event) override;
  void showMessageBox(const std::string& text, const std::string& caption) override;
  void pictureDrawn(int slot, int width, int height) override;

  // GUI thread: the period of armed timer `timerId`, 0 when it is not armed.
  int timerPeriod(int timerId) const;
  // GUI thread: disarms every timer and drops everything queued from now on.
  void detach();

 private:
  template <typename Call>
  void post(Call call);
  void arm(int timerId, int periodMs);
  void disarm(int timerId);

  MainWindow& window_;
  std::map<int, QTimer*> timers_;  // GUI thread; children of the port
  bool detached_ = false;          // GUI thread
};

}  // namespace voxa::gui
