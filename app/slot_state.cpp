#include "app/slot_state.h"

namespace voxa::app {

namespace {

SlotStep onStart(SlotState s, const SlotEvent& e) {
  // Refused while a procedure runs or the slot streams (its workers run, whatever the phase says);
  // a pending restart stays armed.
  if (s.phase != SlotPhase::Idle || e.workersRunning) return {s};
  s.phase = SlotPhase::Connecting;
  s.automatic = false;
  s.stopped = false;
  return {s, kLaunchConnection};
}

SlotStep onStop(SlotState s) {
  // A Stop always voids a pending restart; a stop already under way covers this one.
  const SlotActions launch = s.phase == SlotPhase::Stopping ? 0u : SlotActions{kLaunchStop};
  return {{SlotPhase::Stopping, false, false, true}, kCancelProcedure | kKillRestart | launch};
}

SlotStep onConnectionEnded(SlotState s, const SlotEvent& e) {
  if (s.phase == SlotPhase::Stopping) return {s, kForgetResume};
  if (s.phase != SlotPhase::Connecting) return {s};
  const bool automatic = s.automatic;
  s.automatic = false;
  if (e.streaming) {
    s.phase = SlotPhase::Streaming;
    return {s, kForgetResume};
  }
  if (automatic) {
    // The device may still be rebooting: try again later, keeping the recording to resume.
    s.phase = SlotPhase::Idle;
    s.restartPending = true;
    return {s, kCloseFailedAttempt | kArmRestart};
  }
  s.phase = e.workersRunning ? SlotPhase::Streaming : SlotPhase::Idle;
  return {s, kForgetResume};
}

SlotStep onLaunchFailed(SlotState s) {
  if (s.phase != SlotPhase::Connecting) return {s};
  s.phase = SlotPhase::Idle;
  s.automatic = false;
  return {s, kForgetResume};
}

SlotStep onStopEnded(SlotState s) {
  if (s.phase != SlotPhase::Stopping) return {s};
  s.phase = SlotPhase::Idle;
  return {s};
}

SlotStep onSessionLost(SlotState s, const SlotEvent& e) {
  if (s.phase == SlotPhase::Streaming) s.phase = SlotPhase::Idle;
  // A loss reported after the user's Stop must not bring the slot back.
  if (!e.restarts || s.restartPending || s.stopped) return {s, kCloseAfterLoss};
  s.restartPending = true;
  return {s, kCloseAfterLoss | kArmRestart};
}

SlotStep onRestartTick(SlotState s) {
  if (!s.restartPending) return {s};  // voided by a Stop after the tick was delivered
  s.restartPending = false;
  switch (s.phase) {
    case SlotPhase::Idle:
      s.phase = SlotPhase::Connecting;
      s.automatic = true;
      s.stopped = false;
      return {s, kKillRestart | kLaunchAutomatic};
    case SlotPhase::Streaming:
      return {s, kKillRestart};  // the user started the slot again meanwhile
    case SlotPhase::Connecting:
    case SlotPhase::Stopping:
      // The procedure under way may fail: the restart waits for its end instead of being lost.
      s.restartPending = true;
      return {s, kKillRestart | kArmDeferredRestart};
  }
  return {s};
}

}  // namespace

SlotStep stepSlot(SlotState state, SlotEvent event) {
  switch (event.kind) {
    case SlotEventKind::StartPressed:
      return onStart(state, event);
    case SlotEventKind::StopPressed:
      return onStop(state);
    case SlotEventKind::LaunchFailed:
      return onLaunchFailed(state);
    case SlotEventKind::ConnectionEnded:
      return onConnectionEnded(state, event);
    case SlotEventKind::StopEnded:
      return onStopEnded(state);
    case SlotEventKind::SessionLost:
      return onSessionLost(state, event);
    case SlotEventKind::RestartTick:
      return onRestartTick(state);
    case SlotEventKind::ShutDown:
      return {SlotState{}, state.restartPending ? SlotActions{kKillRestart} : 0u};
  }
  return {state};
}

}  // namespace voxa::app
