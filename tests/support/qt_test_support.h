// Helpers of the suites that drive real Qt widgets on the GUI thread.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <chrono>
#include <functional>
#include <string>

namespace voxa::testing {

// The home folder the test main set up for this process.
inline std::string& fakeHome() {
  static std::string home;
  return home;
}

// GUI thread: handles events until `done` holds or `timeout` passes; true when `done` held.
inline bool processUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

// GUI thread: handles events for `duration`.
inline void processFor(std::chrono::milliseconds duration) {
  processUntil([] { return false; }, duration);
}

}  // namespace voxa::testing
