// The life of one slot as the window thread sees it: one pure function takes the slot's state and
// an event and returns the next state and what to do. Worker, connection and stop threads never
// decide a slot's state; they post events that the window thread feeds in here.
#pragma once

#include <cstdint>

namespace voxa::app {

enum class SlotPhase {
  Idle,        // no procedure runs (a restart may be pending)
  Connecting,  // the connection procedure runs, login included
  Streaming,   // the workers run
  Stopping,    // the stop procedure runs
};

struct SlotState {
  SlotPhase phase = SlotPhase::Idle;
  bool restartPending = false;  // the slot's restart timer is armed
  bool automatic = false;       // the connection under way was started by a restart
  bool stopped = false;         // a Stop came after the last connection began: losses do not restart
  bool operator==(const SlotState&) const = default;
};

enum class SlotEventKind {
  StartPressed,     // the user's Start or "Start all"
  StopPressed,      // the user's Stop, "Stop all" or the relay limit
  LaunchFailed,     // the connection thread could not be started
  ConnectionEnded,  // the connection procedure returned
  StopEnded,        // the stop procedure returned (or its thread could not be started)
  SessionLost,      // a reader saw the session end
  RestartTick,      // the restart timer fired
  ShutDown,         // the window closes
};

struct SlotEvent {
  SlotEventKind kind = SlotEventKind::StartPressed;
  bool streaming = false;       // ConnectionEnded: the procedure brought the slot to streaming
  bool workersRunning = false;  // StartPressed, ConnectionEnded: the slot's workers run (all the same)
  bool restarts = false;        // SessionLost: the way the session ended calls for a restart
  bool operator==(const SlotEvent&) const = default;
};

// What the window thread does for a step, in this order.
enum SlotAction : uint32_t {
  kCancelProcedure = 1u << 0,     // wake the waits of a procedure under way
  kKillRestart = 1u << 1,         // disarm the restart timer
  kCloseFailedAttempt = 1u << 2,  // close what a failed automatic attempt left open
  kCloseAfterLoss = 1u << 3,      // stop recording (to resume), close the session, show the loss
  kForgetResume = 1u << 4,        // a lost recording is no longer to be resumed
  kLaunchStop = 1u << 5,          // start the stop procedure's thread
  kLaunchConnection = 1u << 6,    // start the connection procedure's thread (the user's)
  kLaunchAutomatic = 1u << 7,     // start the connection procedure's thread (a restart)
  kArmRestart = 1u << 8,          // arm the restart timer with 5000..9999 ms
  kArmDeferredRestart = 1u << 9,  // arm the restart timer with 500 ms: a procedure still runs
};
using SlotActions = uint32_t;

struct SlotStep {
  SlotState next;
  SlotActions actions = 0;
  bool operator==(const SlotStep&) const = default;
};

// Pure: the state after `event` in `state`, and what to do.
SlotStep stepSlot(SlotState state, SlotEvent event);

}  // namespace voxa::app
