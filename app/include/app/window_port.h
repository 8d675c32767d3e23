// The one interface between the channel logic and whatever shows it (the Qt window, the console
// front end, the tests' noting port). It speaks of what the user sees, never of widgets: which
// control shows a text, and where, is the window's business.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace voxa::app {

// What worker threads and the one-second timer report to the window thread.
enum class ChannelEventKind {
  SessionEnded,     // a reader saw the session end; `result` is the transport's result
  OverlongControl,  // the control channel announced an over-long message; the session ends
  RelayLimit,       // the slot has run through a relay server for too long
  ConnectionEnded,  // the slot's connection procedure returned
  StopEnded,        // the slot's stop procedure returned
};

struct ChannelEvent {
  ChannelEventKind kind = ChannelEventKind::SessionEnded;
  int slot = 0;                 // 1..4
  int32_t result = 0;           // SessionEnded only
  bool streaming = false;       // ConnectionEnded: the procedure brought the slot to streaming
  bool workersRunning = false;  // ConnectionEnded: the slot's workers run all the same
  bool operator==(const ChannelEvent&) const = default;

  // A report of the session itself (not of a procedure's end).
  bool aboutSession() const {
    return kind == ChannelEventKind::SessionEnded || kind == ChannelEventKind::OverlongControl ||
           kind == ChannelEventKind::RelayLimit;
  }
};

// The window timers, by what they are for; the slot timers carry their slot (1..4).
enum class TimerKind {
  Clock,          // 1000 ms: clock, recording times, relay count
  StatusMessage,  // one tick: pending status-bar message
  IdleRepaint,    // 200 ms: running count, idle picture back on the canvas
  SlotStatus,     // 2000 ms: a slot's status line and statistics
  SlotRotation,   // a slot's next recording file
  SlotRestart,    // a slot's automatic restart
};

struct WindowTimer {
  TimerKind kind = TimerKind::Clock;
  int slot = 0;  // 0 for the timers that belong to no slot
  auto operator<=>(const WindowTimer&) const = default;
};

constexpr WindowTimer kClockTimer{TimerKind::Clock};
constexpr WindowTimer kStatusMessageTimer{TimerKind::StatusMessage};
constexpr WindowTimer kIdleRepaintTimer{TimerKind::IdleRepaint};
constexpr WindowTimer slotTimer(TimerKind kind, int slot) { return {kind, slot}; }

constexpr int kClockPeriodMs = 1000;
constexpr int kStatusPeriodMs = 2000;
constexpr int kIdleRepaintPeriodMs = 200;

// The three texts each slot shows under the video area.
enum class SlotText { Status, RecordingTime, Statistics };

// A slot's buttons as the user should find them.
struct SlotControls {
  bool startEnabled = true;
  bool snapshotEnabled = true;
  bool recordEnabled = true;
  bool recording = false;  // StopRec is shown in place of Record
  bool operator==(const SlotControls&) const = default;
};

// Everything the channel logic asks of the window. Every method may be called from any thread;
// calls are queued (or noted under a short leaf lock) and return at once, so no caller ever waits
// for the window thread (which may itself be waiting for a worker in closeSession).
class WindowPort {
 public:
  virtual ~WindowPort() = default;

  // Any thread: slot 1..4 now shows `text` as its status, recording-time or statistics text.
  virtual void setSlotText(int slot, SlotText which, const std::string& text) = 0;
  // Any thread: slot 1..4's buttons are now as `controls` says (the whole set, every time).
  virtual void setSlotControls(int slot, const SlotControls& controls) = 0;
  // Any thread: the pan/tilt and preset buttons are usable or not.
  virtual void setPanTiltEnabled(bool enabled) = 0;
  // Any thread: the status bar's message is now `text`.
  virtual void setStatusMessage(const std::string& text) = 0;
  // Any thread: the status bar's clock now reads `text`.
  virtual void setClockText(const std::string& text) = 0;
  // Any thread: arms `timer` with `periodMs`, replacing an armed timer of that kind and slot;
  // each tick reaches the core's onTimer on the window thread.
  virtual void armTimer(WindowTimer timer, int periodMs) = 0;
  // Any thread: disarms `timer`; a tick already delivered is not taken back.
  virtual void killTimer(WindowTimer timer) = 0;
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
