// The slot's state machine as a table: every (state, event) cell that can occur, with the state
// it leads to and what the window thread then does.
#include "app/slot_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace voxa::app {
namespace {

using P = SlotPhase;
using E = SlotEventKind;

// The states a slot can be in (the names say which marks are set).
constexpr SlotState idle{P::Idle};
// The initializers are positional: phase, restart pending, attempt launched by the restart timer,
// stopped by the user; marks left out keep their defaults. The stopped mark outlives the stop
// procedure so that a late session loss cannot arm a restart: lostRestart takes idle to
// idlePending but leaves idleStopped as it is. A Start or the shutdown clears it.
constexpr SlotState idleStopped{P::Idle, false, false, true};
// The pending mark stands for an armed restart timer. In the table this is the one state from
// which a tick launches a connection.
constexpr SlotState idlePending{P::Idle, true};
constexpr SlotState connecting{P::Connecting};
// Reached in two ways: Start pressed while a restart was pending, or a session lost while a first
// attempt was under way. The mark survives the end of the procedure, so a failure leads to
// idlePending and a success to streamingPending.
constexpr SlotState connectingPending{P::Connecting, true};
// Same phase as connecting, but the third mark changes what a failure means: a hand-started
// attempt that fails goes to idle, an automatic one goes to idlePending and arms the next try.
constexpr SlotState automatic{P::Connecting, false, true};
constexpr SlotState automaticPending{P::Connecting, true, true};
constexpr SlotState streaming{P::Streaming};
// The timer armed before the connection came up is still outstanding. Its tick only clears the
// mark and kills the timer, and a loss that comes first relies on that timer instead of arming a
// second one.
constexpr SlotState streamingPending{P::Streaming, true};
// The stopped mark is set and the pending one clear from the moment Stop is pressed, so neither a
// tick nor a session loss during the stop procedure can bring the slot back.
constexpr SlotState stopping{P::Stopping, false, false, true};

// The reachability test holds this list to exactly the states that can be reached from idle. A new
// state needs an entry here and a row in cells() for each event that can occur in it.
constexpr SlotState kStates[] = {
    idle,      idleStopped,      idlePending, connecting,       connectingPending,
    automatic, automaticPending, streaming,   streamingPending, stopping};

// Positional too: kind, whether the connection succeeded, whether the slot's workers run, whether
// a lost session should be restarted. Variants of one kind are separate events to the table,
// because rows are matched on the whole value.
constexpr SlotEvent start{E::StartPressed};
constexpr SlotEvent startWorkersOn{E::StartPressed, false, true};  // the slot's workers run
constexpr SlotEvent stop{E::StopPressed};
constexpr SlotEvent launchFailed{E::LaunchFailed};
constexpr SlotEvent connected{E::ConnectionEnded, true, true};
constexpr SlotEvent failed{E::ConnectionEnded, false, false};
// The phase follows the workers after a hand-started attempt: connecting goes to streaming
// although the connection failed. After an automatic attempt the retry wins: the attempt is closed
// and the slot goes to idlePending.
constexpr SlotEvent failedWorkersOn{E::ConnectionEnded, false, true};  // CMD_START refused after login
constexpr SlotEvent stopEnded{E::StopEnded};
constexpr SlotEvent lostRestart{E::SessionLost, false, false, true};  // remote close or time-out
constexpr SlotEvent lostFinal{E::SessionLost, false, false, false};   // closed here, over-long packet
constexpr SlotEvent tick{E::RestartTick};
// Leads to plain idle from each state and drops the stopped mark as well. The timer is killed just
// where the pending mark was set.
constexpr SlotEvent shutDown{E::ShutDown};

// Both the search for reachable states and the row count walk this list. An event constant left
// out of it would escape both checks, even if cells() had rows for it.
constexpr SlotEvent kEvents[] = {start,  startWorkersOn,  stop,      launchFailed, connected,
                                 failed, failedWorkersOn, stopEnded, lostRestart,  lostFinal,
                                 tick,   shutDown};

// Whether `event` can reach the window thread while the slot is in `state`: a procedure's end
// comes only while it runs (a connection's also after a Stop came during it).
bool canOccur(SlotState state, SlotEvent event) {
  // The phase alone decides; the marks play no part. Of the 10 x 12 = 120 pairs, 30 cannot occur:
  // 6 for LaunchFailed, 5 for each of the three ConnectionEnded variants and 9 for StopEnded.
  switch (event.kind) {
    case E::LaunchFailed:
      return state.phase == P::Connecting;
    case E::ConnectionEnded:
      // Stop moves the slot to Stopping at once, while the cancelled connection procedure may
      // still have its end to report. Without the second phase the rows for an end after a stop
      // would count as surplus.
      return state.phase == P::Connecting || state.phase == P::Stopping;
    case E::StopEnded:
      return state.phase == P::Stopping;
    default:
      // Button presses, session losses, timer ticks and the shutdown do not depend on a procedure,
      // so they need a row in each state. A new event kind lands here too unless it gets its own
      // case.
      return true;
  }
}

// Action sets are bit masks compared for equality, so an extra bit fails a row just as a lacking
// one does. A Stop while already stopping uses the first two bits without kLaunchStop, which keeps
// a second stop procedure from being launched.
constexpr SlotActions kStopNow = kCancelProcedure | kKillRestart | kLaunchStop;
// For a failed automatic attempt, whether or not a restart was already pending: both cases end in
// idlePending with the timer armed again.
constexpr SlotActions kRetryLater = kCloseFailedAttempt | kArmRestart;
// Used when no restart is pending and the user has not stopped the slot. Otherwise the rows have
// kCloseAfterLoss alone, which leaves an armed timer to run its course.
constexpr SlotActions kLossRestarts = kCloseAfterLoss | kArmRestart;
// A tick during a connection procedure leaves the state unchanged, pending mark included, and
// swaps the timer for the deferred one. Were the mark cleared instead, the next tick would be void
// and the restart lost.
constexpr SlotActions kDefer = kKillRestart | kArmDeferredRestart;

// One transition: stepSlot(state, event) must return next and actions. The name serves the failure
// message only.
struct Cell {
  const char* name;
  SlotState state;
  SlotEvent event;
  SlotState next;
  SlotActions actions;
};

const std::vector<Cell>& cells() {
  // Built on the first call and shared from then on. Returning a reference matters: the count
  // below takes begin() and end() from two separate calls, which must belong to the same vector.
  // It holds 90 rows, the 120 pairs less the 30 that cannot occur.
  static const std::vector<Cell> table = {
      // Start: only an idle slot starts; a pending restart stays armed; a Stop is forgotten.
      {"start idle", idle, start, connecting, kLaunchConnection},
      {"start after a stop", idleStopped, start, connecting, kLaunchConnection},
      {"start with a restart pending", idlePending, start, connectingPending, kLaunchConnection},
      {"start while connecting", connecting, start, connecting, 0},
      {"start while connecting, restart pending", connectingPending, start, connectingPending, 0},
      {"start while restarting", automatic, start, automatic, 0},
      {"start while restarting, restart pending", automaticPending, start, automaticPending, 0},
      {"start while streaming", streaming, start, streaming, 0},
      {"start while streaming, restart pending", streamingPending, start, streamingPending, 0},
      {"start while stopping", stopping, start, stopping, 0},
      // Start while the workers run: refused whatever the phase (the running flag is the link's).
      {"start idle, workers on", idle, startWorkersOn, idle, 0},
      {"start after a stop, workers on", idleStopped, startWorkersOn, idleStopped, 0},
      {"start with a restart pending, workers on", idlePending, startWorkersOn, idlePending, 0},
      {"start while connecting, workers on", connecting, startWorkersOn, connecting, 0},
      {"start while connecting, pending, workers on", connectingPending, startWorkersOn, connectingPending,
       0},
      {"start while restarting, workers on", automatic, startWorkersOn, automatic, 0},
      {"start while restarting, pending, workers on", automaticPending, startWorkersOn, automaticPending, 0},
      {"start streaming, workers on", streaming, startWorkersOn, streaming, 0},
      {"start streaming, pending, workers on", streamingPending, startWorkersOn, streamingPending, 0},
      {"start while stopping, workers on", stopping, startWorkersOn, stopping, 0},
      // Stop: from anywhere, voiding a pending restart; a second Stop only cancels again.
      {"stop idle", idle, stop, stopping, kStopNow},
      {"stop after a stop", idleStopped, stop, stopping, kStopNow},
      {"stop cancels a pending restart", idlePending, stop, stopping, kStopNow},
      {"stop while connecting", connecting, stop, stopping, kStopNow},
      {"stop while connecting, restart pending", connectingPending, stop, stopping, kStopNow},
      {"stop while restarting", automatic, stop, stopping, kStopNow},
      {"stop while restarting, restart pending", automaticPending, stop, stopping, kStopNow},
      {"stop streaming", streaming, stop, stopping, kStopNow},
      {"stop streaming, restart pending", streamingPending, stop, stopping, kStopNow},
      {"stop while stopping", stopping, stop, stopping, kCancelProcedure | kKillRestart},
      // The connection thread could not be created: back to idle, the resumption forgotten.
      {"launch failed", connecting, launchFailed, idle, kForgetResume},
      {"launch failed, restart pending", connectingPending, launchFailed, idlePending, kForgetResume},
      {"automatic launch failed", automatic, launchFailed, idle, kForgetResume},
      {"automatic launch failed, restart pending", automaticPending, launchFailed, idlePending,
       kForgetResume},
      // The connection procedure ended.
      {"connected", connecting, connected, streaming, kForgetResume},
      {"connected, restart pending", connectingPending, connected, streamingPending, kForgetResume},
      {"restart connected", automatic, connected, streaming, kForgetResume},
      {"restart connected, restart pending", automaticPending, connected, streamingPending, kForgetResume},
      {"connected after a stop", stopping, connected, stopping, kForgetResume},
      {"failed once", connecting, failed, idle, kForgetResume},
      {"failed, restart pending", connectingPending, failed, idlePending, kForgetResume},
      {"restart failed: again later", automatic, failed, idlePending, kRetryLater},
      {"restart failed, restart pending", automaticPending, failed, idlePending, kRetryLater},
      {"failed after a stop", stopping, failed, stopping, kForgetResume},
      {"failed with workers on", connecting, failedWorkersOn, streaming, kForgetResume},
      {"failed with workers on, restart pending", connectingPending, failedWorkersOn, streamingPending,
       kForgetResume},
      {"restart failed with workers on", automatic, failedWorkersOn, idlePending, kRetryLater},
      {"restart failed with workers on, pending", automaticPending, failedWorkersOn, idlePending,
       kRetryLater},
      {"failed with workers on after a stop", stopping, failedWorkersOn, stopping, kForgetResume},
      // The stop procedure ended.
      {"stop ended", stopping, stopEnded, idleStopped, 0},
      // A session ended by remote close or time-out: closed, and restarted unless one is pending
      // or the user stopped the slot.
      {"lost idle", idle, lostRestart, idlePending, kLossRestarts},
      {"lost after a stop", idleStopped, lostRestart, idleStopped, kCloseAfterLoss},
      {"lost, restart pending", idlePending, lostRestart, idlePending, kCloseAfterLoss},
      {"lost while connecting", connecting, lostRestart, connectingPending, kLossRestarts},
      {"lost while connecting, restart pending", connectingPending, lostRestart, connectingPending,
       kCloseAfterLoss},
      {"lost while restarting", automatic, lostRestart, automaticPending, kLossRestarts},
      {"lost while restarting, pending", automaticPending, lostRestart, automaticPending, kCloseAfterLoss},
      {"lost streaming", streaming, lostRestart, idlePending, kLossRestarts},
      {"lost streaming, restart pending", streamingPending, lostRestart, idlePending, kCloseAfterLoss},
      {"lost while stopping", stopping, lostRestart, stopping, kCloseAfterLoss},
      // A session ended for good: closed, never restarted.
      {"ended idle", idle, lostFinal, idle, kCloseAfterLoss},
      {"ended after a stop", idleStopped, lostFinal, idleStopped, kCloseAfterLoss},
      {"ended, restart pending", idlePending, lostFinal, idlePending, kCloseAfterLoss},
      {"ended while connecting", connecting, lostFinal, connecting, kCloseAfterLoss},
      {"ended while connecting, pending", connectingPending, lostFinal, connectingPending, kCloseAfterLoss},
      {"ended while restarting", automatic, lostFinal, automatic, kCloseAfterLoss},
      {"ended while restarting, pending", automaticPending, lostFinal, automaticPending, kCloseAfterLoss},
      {"ended streaming", streaming, lostFinal, idle, kCloseAfterLoss},
      {"ended streaming, restart pending", streamingPending, lostFinal, idlePending, kCloseAfterLoss},
      {"ended while stopping", stopping, lostFinal, stopping, kCloseAfterLoss},
      // The restart timer fired: a void tick does nothing; a procedure under way puts it off.
      {"void tick", idle, tick, idle, 0},
      {"tick after a stop", idleStopped, tick, idleStopped, 0},
      {"restart", idlePending, tick, automatic, kKillRestart | kLaunchAutomatic},
      {"void tick while connecting", connecting, tick, connecting, 0},
      {"tick while connecting: put off", connectingPending, tick, connectingPending, kDefer},
      {"void tick while restarting", automatic, tick, automatic, 0},
      {"tick while restarting: put off", automaticPending, tick, automaticPending, kDefer},
      {"void tick streaming", streaming, tick, streaming, 0},
      {"tick of a slot started again", streamingPending, tick, streaming, kKillRestart},
      {"void tick while stopping", stopping, tick, stopping, 0},
      // The window closes: every slot idle, no restart left armed.
      {"shut down idle", idle, shutDown, idle, 0},
      {"shut down after a stop", idleStopped, shutDown, idle, 0},
      {"shut down, restart pending", idlePending, shutDown, idle, kKillRestart},
      {"shut down connecting", connecting, shutDown, idle, 0},
      {"shut down connecting, pending", connectingPending, shutDown, idle, kKillRestart},
      {"shut down restarting", automatic, shutDown, idle, 0},
      {"shut down restarting, pending", automaticPending, shutDown, idle, kKillRestart},
      {"shut down streaming", streaming, shutDown, idle, 0},
      {"shut down streaming, pending", streamingPending, shutDown, idle, kKillRestart},
      {"shut down stopping", stopping, shutDown, idle, 0},
  };
  return table;
}

// Each row is checked on its own, straight from its state, so the order of rows is irrelevant and
// one wrong cell does not hide the others.
TEST(SlotStateMachine, EveryCellLeadsToItsStateAndActions) {
  for (const Cell& c : cells()) {
    SCOPED_TRACE(c.name);
    const SlotStep step = stepSlot(c.state, c.event);
    EXPECT_EQ(step.next, c.next);
    // The next state alone would not tell some cells apart: lostRestart leads to idlePending from
    // both idle and idlePending, but arms the timer only from idle.
    EXPECT_EQ(step.actions, c.actions);
  }
}

TEST(SlotStateMachine, TheTableHoldsEveryCellThatCanOccurAndOnlyThose) {
  // Every state reachable from a fresh slot is one of the table's states ...
  std::vector<SlotState> reached = {idle};
  // The vector grows while it is walked, so the loop uses an index and rereads size(); iterators
  // would be invalidated by push_back. The first pass, from idle, adds connecting, stopping and
  // idlePending; connecting then adds streaming and connectingPending, and so on until a pass over
  // the rest finds nothing new.
  for (size_t i = 0; i < reached.size(); ++i) {
    for (const SlotEvent& event : kEvents) {
      // Keeps the search to real sequences of events, whatever stepSlot answers for the other
      // pairs.
      if (!canOccur(reached[i], event)) continue;
      const SlotState next = stepSlot(reached[i], event).next;
      // Without the duplicate check the search would not end, since many steps lead back to a
      // known state, as shutDown does from idle.
      if (std::find(reached.begin(), reached.end(), next) == reached.end()) reached.push_back(next);
    }
  }
  // The reached states are distinct, so equal sizes together with the membership check below mean
  // the two sets are the same. As an EXPECT, it lets the loop go on to name the odd state.
  EXPECT_EQ(reached.size(), std::size(kStates));
  for (const SlotState& state : reached) {
    EXPECT_NE(std::find(std::begin(kStates), std::end(kStates), state), std::end(kStates))
        << "a reachable state the table lacks: phase " << static_cast<int>(state.phase);
  }
  // ... and every (state, event) that can occur has exactly one row.
  for (const SlotState& state : kStates) {
    for (const SlotEvent& event : kEvents) {
      // Counting instead of searching catches a duplicate row (2) as well as an absent one (0),
      // and a row for a pair that cannot occur (1 where 0 is expected).
      const auto rows = std::count_if(cells().begin(), cells().end(),
                                      [&](const Cell& c) { return c.state == state && c.event == event; });
      EXPECT_EQ(rows, canOccur(state, event) ? 1 : 0)
          << "phase " << static_cast<int>(state.phase) << ", event " << static_cast<int>(event.kind);
    }
  }
}

// Covers the 30 pairs the table leaves out. A stray report, such as StopEnded while streaming,
// must neither move the slot nor ask the window thread for anything.
TEST(SlotStateMachine, CellsThatCannotOccurChangeNothing) {
  for (const SlotState& state : kStates) {
    for (const SlotEvent& event : kEvents) {
      if (canOccur(state, event)) continue;
      // Compares the whole step, so a changed mark fails as surely as a changed phase or an action
      // bit.
      EXPECT_EQ(stepSlot(state, event), (SlotStep{state, 0}))
          << "phase " << static_cast<int>(state.phase) << ", event " << static_cast<int>(event.kind);
    }
  }
}

}  // namespace
}  // namespace voxa::app
