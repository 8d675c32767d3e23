// The one interface between the channel logic and whatever shows it (the Qt window, the console
// front end, the tests' recording port). The channel logic never touches a widget.
#pragma once

#include <cstdint>
#include <string>

namespace voxa::app {

// The window message that worker threads and the one-second timer post to the window thread.
constexpr int kChannelEventMessage = 1034;

// Codes of ChannelEvent. Session-ended codes per slot live in the slot constants table.
constexpr int kEventRelayLimit = 2;       // detail: zero-based index of the slot (0 = slot 1)
constexpr int kEventOverlongControl = 4;  // slot 1's over-long control message, detail 0

struct ChannelEvent {
  int code = 0;
  int32_t detail = 0;
  bool operator==(const ChannelEvent&) const = default;
};

// Window timers.
constexpr int kTimerClock = 100;          // 1000 ms: clock, recording times, relay count
constexpr int kTimerStatusMessage = 101;  // 1 ms, one tick: pending status-bar message
constexpr int kTimerIdleRepaint = 114;    // 200 ms: running count, idle picture back on the canvas
constexpr int kClockPeriodMs = 1000;
constexpr int kStatusPeriodMs = 2000;
constexpr int kIdleRepaintPeriodMs = 200;

// Status bar panes.
constexpr int kPaneMessage = 0;
constexpr int kPaneClock = 1;

// Controls that belong to no slot.
constexpr int kDidBox = 1048;
constexpr int kDeviceSelector = 1085;
constexpr int kMenuStartAll = 32777;
constexpr int kMenuStopAll = 32773;

// Everything the channel logic asks of the window. Every method may be called from any thread;
// calls from worker threads are queued and return at once, so no caller ever waits for the
// window thread (which may itself be waiting for a worker in closeSession).
class WindowPort {
 public:
  virtual ~WindowPort() = default;

  // Any thread: sets the text of a status, recording-time or statistics box (or any text control).
  virtual void setText(int controlId, const std::string& text) = 0;
  // Any thread: sets the text of one status-bar pane.
  virtual void setStatusBarText(int pane, const std::string& text) = 0;
  // Any thread: enables or disables one control.
  virtual void setControlEnabled(int controlId, bool enabled) = 0;
  // Any thread: shows or hides one control.
  virtual void setControlVisible(int controlId, bool visible) = 0;
  // Any thread: arms window timer `timerId` with `periodMs`, replacing an armed timer of that id;
  // each tick reaches the core's onTimer on the window thread.
  virtual void armTimer(int timerId, int periodMs) = 0;
  // Any thread: disarms window timer `timerId`; a tick already delivered is not taken back.
  virtual void killTimer(int timerId) = 0;
  // Any thread: queues `event` for the core's onChannelEvent on the window thread.
  virtual void postEvent(ChannelEvent event) = 0;
  // Any thread: shows a modal information box (the window thread keeps handling timers and events
  // meanwhile).
  virtual void showMessageBox(const std::string& text, const std::string& caption) = 0;
  // Data reader thread of `slot`: a picture decoded at `width` x `height` is now in the Player's
  // canvas (Player::canvas()); a window schedules a repaint of the video area from the canvas and
  // returns at once.
  virtual void pictureDrawn(int slot, int width, int height) = 0;
  // Any thread: the session of `slot` was closed (the core has already left single view of it).
  virtual void sessionClosed(int /*slot*/) {}
};

}  // namespace voxa::app
