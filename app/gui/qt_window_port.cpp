/*
 * Turns calls from the core into closures that run on the GUI thread's event loop, in the order
 * they were posted. The closures pass texts and states on to the window, or start and stop the Qt
 * timers, whose timeouts go back to the window. Once detach has set detached_, neither closures
 * nor timeouts reach the window.
 */
#include "app/gui/qt_window_port.h"

#include <QThread>
#include <QTimer>

#include "app/gui/main_window.h"
#include "record/recording_control.h"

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
        // Checked when the call runs, not when it is posted, so a call already waiting when detach
        // comes is dropped too.
        if (!detached_) call();
      },
      Qt::QueuedConnection);
}

void QtWindowPort::setSlotText(int slot, app::SlotText which, const std::string& text) {
  post([this, slot, which, text = qs(text)] { window_.setSlotText(slot, which, text); });
}

void QtWindowPort::setSlotControls(int slot, const app::SlotControls& controls) {
  post([this, slot, controls] { window_.setSlotControls(slot, controls); });
}

void QtWindowPort::setPanTiltEnabled(bool enabled) {
  post([this, enabled] { window_.setPanTiltEnabled(enabled); });
}

void QtWindowPort::setStatusMessage(const std::string& text) {
  post([this, text = qs(text)] { window_.setStatusMessage(text); });
}

void QtWindowPort::setClockText(const std::string& text) {
  post([this, text = qs(text)] { window_.setClockText(text); });
}

void QtWindowPort::armTimer(app::WindowTimer timer, int periodMs) {
  post([this, timer, periodMs] { arm(timer, periodMs); });
}

void QtWindowPort::killTimer(app::WindowTimer timer) {
  post([this, timer] { disarm(timer); });
}

void QtWindowPort::postEvent(app::ChannelEvent event) {
  post([this, event] { window_.onChannelEvent(event); });
}

void QtWindowPort::showMessageBox(const std::string& text, const std::string& caption) {
  // A Record command's own complaint holds that command (and "Record all" with it) until the
  // user has read it; the window thread keeps serving timers and events meanwhile.
  if (QThread::currentThread() == thread() && text == record::kRotationMessage) {
    // Called directly rather than posted, so it can overtake calls still queued; the detached_
    // check that post would make is therefore made here.
    if (!detached_) window_.showHeldMessageBox(qs(text), qs(caption));
    return;
  }
  post([this, text = qs(text), caption = qs(caption)] { window_.showMessageBox(text, caption); });
}

void QtWindowPort::pictureDrawn(int, int, int) {
  // The video area's canvas listener has already scheduled the repaint.
}

void QtWindowPort::arm(app::WindowTimer timer, int periodMs) {
  // A reference into the map: a first arming inserts a null entry, and the assignment below fills
  // it.
  QTimer*& qtimer = timers_[timer];
  if (qtimer == nullptr) {
    qtimer = new QTimer(this);
    qtimer->setTimerType(Qt::PreciseTimer);
    connect(qtimer, &QTimer::timeout, this, [this, timer] {
      if (!detached_) window_.onTimer(timer);
    });
  }
  // Starting a running timer begins its period anew: 400 ms into a 1000 ms period, arming again
  // puts the next timeout 1000 ms from now.
  qtimer->start(periodMs);
  // Told after the start, so timerPeriod already reports the timer as armed.
  if (timer.kind == app::TimerKind::SlotRestart) window_.onSlotRestartArmed(timer.slot);
}

void QtWindowPort::disarm(app::WindowTimer timer) {
  const auto found = timers_.find(timer);
  // Stopped but kept in the map, ready for the next arm; a timer that was never armed is ignored.
  if (found != timers_.end()) found->second->stop();
}

int QtWindowPort::timerPeriod(app::WindowTimer timer) const {
  const auto found = timers_.find(timer);
  return found != timers_.end() && found->second->isActive() ? found->second->interval() : 0;
}

void QtWindowPort::detach() {
  // With the flag set, an arm still queued cannot restart a timer stopped here.
  detached_ = true;
  for (auto& [id, timer] : timers_) timer->stop();
}

}  // namespace voxa::gui
