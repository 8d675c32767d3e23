#include "app/gui/qt_window_port.h"

#include <QTimer>

#include "app/gui/main_window.h"

namespace voxa::gui {

namespace {
QString qs(const std::string& text) { return QString::fromStdString(text); }
}  // namespace

QtWindowPort::QtWindowPort(MainWindow& window) : window_(window) {}

QtWindowPort::~QtWindowPort() { detach(); }

template <typename Call>
void QtWindowPort::post(Call call) {
  // Posting never waits for the GUI thread, which may itself be waiting for the caller.
  QMetaObject::invokeMethod(
      this,
      [this, call = std::move(call)] {
        if (!detached_) call();
      },
      Qt::QueuedConnection);
}

void QtWindowPort::setText(int controlId, const std::string& text) {
  post([this, controlId, text = qs(text)] { window_.setControlText(controlId, text); });
}

void QtWindowPort::setStatusBarText(int pane, const std::string& text) {
  post([this, pane, text = qs(text)] { window_.setPaneText(pane, text); });
}

void QtWindowPort::setControlEnabled(int controlId, bool enabled) {
  post([this, controlId, enabled] { window_.setControlEnabled(controlId, enabled); });
}

void QtWindowPort::setControlVisible(int controlId, bool visible) {
  post([this, controlId, visible] { window_.setControlVisible(controlId, visible); });
}

void QtWindowPort::armTimer(int timerId, int periodMs) {
  post([this, timerId, periodMs] { arm(timerId, periodMs); });
}

void QtWindowPort::killTimer(int timerId) {
  post([this, timerId] { disarm(timerId); });
}

void QtWindowPort::postEvent(app::ChannelEvent event) {
  post([this, event] { window_.onChannelEvent(event); });
}

void QtWindowPort::showMessageBox(const std::string& text, const std::string& caption) {
  post([this, text = qs(text), caption = qs(caption)] { window_.showMessageBox(text, caption); });
}

void QtWindowPort::pictureDrawn(int, int, int) {
  // The video area's canvas listener has already scheduled the repaint.
}

void QtWindowPort::arm(int timerId, int periodMs) {
  QTimer*& timer = timers_[timerId];
  if (timer == nullptr) {
    timer = new QTimer(this);
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this, [this, timerId] {
      if (!detached_) window_.onTimer(timerId);
    });
  }
  timer->start(periodMs);
}

void QtWindowPort::disarm(int timerId) {
  const auto found = timers_.find(timerId);
  if (found != timers_.end()) found->second->stop();
}

int QtWindowPort::timerPeriod(int timerId) const {
  const auto found = timers_.find(timerId);
  return found != timers_.end() && found->second->isActive() ? found->second->interval() : 0;
}

void QtWindowPort::detach() {
  detached_ = true;
  for (auto& [id, timer] : timers_) timer->stop();
}

}  // namespace voxa::gui
