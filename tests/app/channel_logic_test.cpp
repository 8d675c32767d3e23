// The channel core's logic that needs no device: settings checks, stop of idle slots, "Start all"
// and "Stop all", the status and statistics lines, the relay limit, session-ended handling and the
// restart timer, the handshake and device-message handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "control_reader.h"
#include "core_test_support.h"
#include "protocol/aes.h"
#include "protocol/commands.h"

namespace voxa::app::testing {
namespace {

using protocol::PacketHeader;

TEST(ConnectionSettings, MissingSettingsStopBeforeTheTransport) {
  struct Case {
    const char* did;
    const char* password;
    const char* expected;
  };
  // A value made only of blanks or tabs counts as missing, just like an empty one. Each row leaves
  // one setting out, so the text names the one at fault.
  const Case cases[] = {
      {"", "code", "DID IS NULL"},
      {"   \t ", "code", "DID IS NULL"},
      {"CAM-1", "", "PASSWORD IS NULL"},
      {"CAM-1", "    ", "PASSWORD IS NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("did='") + c.did + "' password='" + c.password + "'");
    CoreRig rig;
    writeSlot(rig.settings.path(), 2, c.did, c.password);
    rig.player->startChannel(2);
    ASSERT_TRUE(rig.waitIdle(2));
    EXPECT_EQ(rig.status(2), c.expected);
    // A handle of -1 shows that no session was opened, and the enabled Start button shows that the
    // failed start gave the slot back to the user.
    EXPECT_EQ(rig.player->channel(2).sessionHandle(), -1);
    EXPECT_TRUE(rig.controls(2).startEnabled);
  }
}

TEST(StopProcedure, StopOfANeverStartedSlotOnlyResetsItsControls) {
  CoreRig rig;
  for (int slot = 1; slot <= 4; ++slot) {
    rig.player->stopChannel(slot);
    ASSERT_TRUE(rig.waitIdle(slot));
    EXPECT_EQ(rig.status(slot), "Press start button to run.");
    EXPECT_EQ(
        rig.controls(slot),
        (SlotControls{
            .startEnabled = true, .snapshotEnabled = false, .recordEnabled = false, .recording = false}));
    EXPECT_EQ(rig.player->channel(slot).relaySeconds(), -1);
  }
  // Pan and tilt belong to the window and not to one slot, so they are checked once after all four
  // stops.
  EXPECT_FALSE(rig.port.panTiltEnabled());
}

// After shutdown nobody would await a procedure's thread (the Player's end would abort on it).
TEST(StopProcedure, StartAndStopAfterShutdownStartNoProcedure) {
  CoreRig rig;
  rig.player->shutdown();
  rig.player->startChannel(1);
  rig.player->stopChannel(2);
  rig.player->startAll();
  for (int slot = 1; slot <= 4; ++slot) {
    EXPECT_FALSE(rig.player->procedureRunning(slot)) << slot;
    EXPECT_FALSE(rig.player->channel(slot).holdsConnectionThread()) << slot;
    // A slot has one status text from the beginning, so a size of 1 means that neither the start
    // nor the stop wrote anything.
    EXPECT_EQ(rig.statusHistory(slot).size(), 1u) << slot;
  }
}

TEST(StartAndStopAll, SkipRunningSlotsAndPauseAfterTheRightOnes) {
  struct Case {
    const char* name;
    bool stop;
    std::array<bool, 4> running;
    std::vector<int> expectedPauses;
    std::vector<int> acted;
  };
  // There are fewer pauses than slots acted on: four starts pause twice for 300 ms, and a stop of
  // slot 4 alone does not pause. The pauses come from the rig's clock, which records them.
  const Case cases[] = {
      {"start with 1 and 3 running", false, {true, false, true, false}, {300}, {2, 4}},
      {"start with none running", false, {false, false, false, false}, {300, 300}, {1, 2, 3, 4}},
      {"stop with only 4 running", true, {false, false, false, true}, {}, {4}},
      {"stop with 1, 2 and 4 running", true, {true, true, false, true}, {300, 300}, {1, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreRig rig;
    // Setting the flag is enough to make a slot count as running, so no device is needed. Slots
    // count from 1 and the array from 0.
    for (int slot = 1; slot <= 4; ++slot) rig.player->channel(slot).link().running.store(c.running[slot - 1]);
    if (c.stop) {
      rig.player->stopAll();
    } else {
      rig.player->startAll();
    }
    EXPECT_EQ(rig.clock.pauses(), c.expectedPauses);
    // The procedures run on their own threads, so all four slots must be idle before any status
    // history is read.
    for (int slot = 1; slot <= 4; ++slot) ASSERT_TRUE(rig.waitIdle(slot));
    for (int slot = 1; slot <= 4; ++slot) {
      const bool acted = std::find(c.acted.begin(), c.acted.end(), slot) != c.acted.end();
      // No settings were written for this rig, so a slot that was really started ends with the
      // missing DID text. That text is the proof that startAll reached it.
      const char* expectedText = c.stop ? "Press start button to run." : "DID IS NULL";
      // Two entries are the initial text plus the one outcome; a skipped slot keeps only the
      // initial text.
      EXPECT_EQ(rig.statusHistory(slot).size(), acted ? 2u : 1u) << "slot " << slot;
      if (acted) {
        EXPECT_EQ(rig.status(slot), expectedText) << "slot " << slot;
      }
    }
  }
}

// Drives slot `slot`'s status timer as if `frames` new video frames arrived before each tick.
void tickWithFrames(CoreRig& rig, int slot, uint32_t frames) {
  DeviceChannel& ch = rig.player->channel(slot);
  // The frames are counted before the tick runs, so the FPS that this tick shows covers them.
  ch.recording().videoFrameCount.fetch_add(frames);
  rig.player->onTimer(slotTimer(TimerKind::SlotStatus, slot));
}

TEST(StatusTimer, StatisticsLineNoVideoSignalAndRunningText) {
  CoreRig rig;
  DeviceChannel& ch = rig.player->channel(3);
  ch.link().running.store(true);
  // The address is a number with its first octet in the highest byte, so 0x7F000001 reads
  // 127.0.0.1. Mode 0 gives the P2P text and mode 1, further down, the Relay text.
  ch.setRoute(0, 0x7F000001, 40123);
  ch.recording().lastStatusN.store(7);
  ch.media().bitrateKbps.store(812.5f);

  tickWithFrames(rig, 3, 50);
  // The FPS shown is half the frames of one tick: 50 frames give 25.00, and 5 frames at the end
  // give 2.50.
  EXPECT_EQ(rig.statistics(3), "N:7, FPS:25.00, 812.50kbps");
  EXPECT_EQ(rig.status(3), "Running...(P2P, Remote:127.0.0.1:40123)");

  // One empty tick already drops the FPS to 0.00 but leaves the status text alone; the second
  // empty tick in a row changes it.
  tickWithFrames(rig, 3, 0);
  EXPECT_EQ(rig.status(3), "Running...(P2P, Remote:127.0.0.1:40123)");
  EXPECT_EQ(rig.statistics(3), "N:7, FPS:0.00, 812.50kbps");
  tickWithFrames(rig, 3, 0);
  EXPECT_EQ(rig.status(3), "No video signal");
  tickWithFrames(rig, 3, 0);
  // The three entries are the initial text, the running text and the first "No video signal". The
  // fourth empty tick adds the same text again, so the history keeps repeats.
  EXPECT_EQ(rig.statusHistory(3).size(), 3u) << "the text comes every second empty tick";
  tickWithFrames(rig, 3, 0);
  EXPECT_EQ(rig.statusHistory(3).size(), 4u);

  // A single tick with frames brings the running text back at once, now with the new route.
  ch.setRoute(1, 0x7F000001, 40123);
  tickWithFrames(rig, 3, 5);
  EXPECT_EQ(rig.status(3), "Running...(Relay, Server:127.0.0.1:40123)");
  EXPECT_EQ(rig.statistics(3), "N:7, FPS:2.50, 812.50kbps");
}

// The remote as the status lines show it: IPv4 dotted, IPv6 in brackets in its shortest form,
// and the frame of the texts as it always was.
struct RouteTextCase {
  const char* name;
  DeviceChannel::Route route;
  const char* tickText;  // the status tick's line
};

DeviceChannel::Route v6Route(uint8_t mode, std::array<uint8_t, 16> ip6, uint16_t port) {
  // The IPv4 field stays 0, because remoteV6 decides which of the two addresses is shown.
  DeviceChannel::Route r{mode, 0, port};
  r.remoteV6 = true;
  r.remoteIp6 = ip6;
  return r;
}

class RouteText : public ::testing::TestWithParam<RouteTextCase> {};

TEST_P(RouteText, StatusTickShowsTheRemoteOfEitherFamily) {
  CoreRig rig;
  DeviceChannel& ch = rig.player->channel(2);
  ch.link().running.store(true);
  ch.setRoute(GetParam().route);
  // The tick needs some frames, because the running line with the remote is written when video
  // arrives.
  tickWithFrames(rig, 2, 10);
  EXPECT_EQ(rig.status(2), GetParam().tickText);
}

// The last argument turns each case's name into the test's name. GoogleTest wants such names
// unique and made of letters, digits and underscores, so new cases must keep to that. In
// first_of_equal_runs the groups are fe80:0:0:1:0:0:1:2; both zero runs have two groups, and the
// first one becomes "::".
INSTANTIATE_TEST_SUITE_P(
    Cases, RouteText,
    ::testing::Values(
        RouteTextCase{"ipv4_direct", {0, 0xC0000207, 5000}, "Running...(P2P, Remote:192.0.2.7:5000)"},
        RouteTextCase{"loopback6_direct", v6Route(0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 40123),
                      "Running...(P2P, Remote:[::1]:40123)"},
        RouteTextCase{"doc_prefix_relay",
                      v6Route(1, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 32108),
                      "Running...(Relay, Server:[2001:db8::1]:32108)"},
        // The longest run of zero groups is the one shortened; a single zero group stays "0".
        RouteTextCase{"longest_run",
                      v6Route(0, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xab, 0xcd}, 1),
                      "Running...(P2P, Remote:[2001:db8:0:1::abcd]:1)"},
        RouteTextCase{"first_of_equal_runs",
                      v6Route(0, {0xfe, 0x80, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 2}, 2),
                      "Running...(P2P, Remote:[fe80::1:0:0:1:2]:2)"},
        RouteTextCase{"one_zero_group",
                      v6Route(0, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, 3),
                      "Running...(P2P, Remote:[2001:db8:0:1:1:1:1:1]:3)"},
        RouteTextCase{"trailing_zeros", v6Route(0, {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 4),
                      "Running...(P2P, Remote:[ff02::]:4)"}),
    [](const auto& info) { return std::string(info.param.name); });

// What the connection procedure reads from the transport's record: the IPv6 address spread over
// the reserved bytes in order, or the IPv4 address at offset 8.
TEST(RouteText, RecordOfEitherFamilyGivesItsRoute) {
  P2P_SessionInfo v6{};
  v6.bytes[P2P_INFO_OFFSET_FAMILY] = P2P_FAMILY_IPV6;
  // The port is stored high byte first: 0x9c and 0x40 make 0x9c40, which is 40000.
  v6.bytes[P2P_INFO_OFFSET_REMOTE_PORT] = 0x9c;
  v6.bytes[P2P_INFO_OFFSET_REMOTE_PORT + 1] = 0x40;
  v6.bytes[P2P_INFO_OFFSET_MODE] = P2P_MODE_RELAY;
  const std::array<uint8_t, 16> address = {0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The address lies in three pieces: its bytes 0 and 1 at offset 2, bytes 2 to 13 at offset 68,
  // and bytes 14 and 15 at offset 82. The distinct values 1 to 12 would reveal a piece read from
  // the wrong place.
  std::copy_n(address.begin(), 2, v6.bytes + 2);
  std::copy_n(address.begin() + 2, 12, v6.bytes + 68);
  std::copy_n(address.begin() + 14, 2, v6.bytes + 82);
  const DeviceChannel::Route r6 = routeFromSessionInfo(v6);
  EXPECT_TRUE(r6.remoteV6);
  EXPECT_EQ(r6.remoteIp6, address);
  EXPECT_EQ(r6.remotePort, 40000);
  EXPECT_EQ(r6.mode, P2P_MODE_RELAY);
  // Each group is two bytes in hex without leading zeros, so bytes 1 and 2 read 102 and bytes 9
  // and 10 read 90a. No group is zero, so nothing is shortened.
  EXPECT_EQ(remoteText(r6), "[2001:db8:102:304:506:708:90a:b0c]:40000");

  P2P_SessionInfo v4{};
  v4.bytes[P2P_INFO_OFFSET_FAMILY] = P2P_FAMILY_IPV4;
  v4.bytes[P2P_INFO_OFFSET_REMOTE_IP] = 127;
  v4.bytes[P2P_INFO_OFFSET_REMOTE_IP + 3] = 1;
  v4.bytes[P2P_INFO_OFFSET_REMOTE_PORT + 1] = 80;
  const DeviceChannel::Route r4 = routeFromSessionInfo(v4);
  EXPECT_FALSE(r4.remoteV6);
  EXPECT_EQ(remoteText(r4), "127.0.0.1:80");
}

TEST(StatusTimer, StatisticsShowZerosAfterStop) {
  CoreRig rig;
  DeviceChannel& ch = rig.player->channel(1);
  ch.link().running.store(true);
  ch.recording().lastStatusN.store(3);
  ch.media().bitrateKbps.store(100.0f);
  tickWithFrames(rig, 1, 40);
  EXPECT_EQ(rig.statistics(1), "N:3, FPS:20.00, 100.00kbps");
  rig.player->stopChannel(1);
  ASSERT_TRUE(rig.waitIdle(1));
  // The tick is fired by hand after the stop. It still rewrites the statistics line, and the zeros
  // show that the stop cleared the N value and the bitrate as well as the frames.
  rig.player->onTimer(slotTimer(TimerKind::SlotStatus, 1));
  EXPECT_EQ(rig.statistics(1), "N:0, FPS:0.00, 0.00kbps");
  EXPECT_EQ(rig.status(1), "Press start button to run.") << "a stopped slot's status is left alone";
}

TEST(RelayLimit, EverySlotIsStoppedAfter600TicksInRelay) {
  for (int slot = 1; slot <= 4; ++slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    CoreRig rig;
    DeviceChannel& ch = rig.player->channel(slot);
    ch.link().running.store(true);
    ch.beginRelayCount(true);
    // Ticks 1 to 599 must stay silent. The pump afterwards handles whatever is queued, so the next
    // tick starts from an empty queue.
    for (int tick = 0; tick < 599; ++tick) ASSERT_TRUE(rig.port.fireTimer(*rig.player, kClockTimer));
    rig.port.pump(*rig.player);
    EXPECT_TRUE(rig.port.sessionReports().empty());
    ASSERT_TRUE(rig.port.fireTimer(*rig.player, kClockTimer));
    // The count returns to -1 in the tick that reports the limit, before the report is handled, so
    // later ticks have nothing left to count.
    EXPECT_EQ(ch.relaySeconds(), -1);
    ASSERT_EQ(rig.port.sessionReports().size(), 1u);
    EXPECT_EQ(rig.port.sessionReports()[0], (ChannelEvent{ChannelEventKind::RelayLimit, slot}));
    // The tick only posts the report. Pumping hands it to the player, which stops the slot and
    // shows the message box.
    rig.port.pump(*rig.player);
    ASSERT_TRUE(rig.waitIdle(slot));
    EXPECT_FALSE(ch.running());
    EXPECT_EQ(rig.status(slot), "Press start button to run.");
    ASSERT_EQ(rig.port.messageBoxes().size(), 1u);
    EXPECT_EQ(rig.port.messageBoxes()[0].first, "Relay mode can only run 600 seconds.");
    EXPECT_EQ(rig.port.messageBoxes()[0].second, "Tips");
  }
}

TEST(RelayLimit, DirectSessionsAndStoppedSlotsAreNotCounted) {
  CoreRig rig;
  rig.player->channel(1).link().running.store(true);  // direct: relaySeconds stays -1
  rig.player->channel(2).beginRelayCount(true);       // relayed but not running
  // 700 ticks are well past the limit of 600, so a slot counted by mistake would have been
  // reported.
  for (int tick = 0; tick < 700; ++tick) rig.player->onTimer(kClockTimer);
  EXPECT_TRUE(rig.port.sessionReports().empty());
  EXPECT_EQ(rig.player->channel(2).relaySeconds(), 0);
  // The same timer also refreshes the clock text. Only its length of 19 characters is compared, so
  // the time it shows does not matter.
  EXPECT_EQ(rig.port.clockText().size(), std::string("2026-01-01 00:00:00").size());
}

struct LossCase {
  const char* name;
  ChannelEventKind kind;
  int32_t result;
  int slot;
  bool restarts;
};

TEST(SessionEnded, RestartOnlyForRemoteCloseAndTimeoutOfASessionEnd) {
  constexpr auto kEnded = ChannelEventKind::SessionEnded;
  constexpr auto kOverlong = ChannelEventKind::OverlongControl;
  // A restart needs both the SessionEnded kind and a result of -12 or -13. The last row has the
  // result -12 but the other kind, and so arms nothing.
  const LossCase cases[] = {
      {"remote close, slot 1", kEnded, -12, 1, true},
      {"silent peer, slot 2", kEnded, -13, 2, true},
      {"closed here, slot 3", kEnded, -14, 3, false},
      {"over-long data packet, slot 4", kEnded, 0, 4, false},
      {"over-long control message, slot 1", kOverlong, 0, 1, false},
      {"over-long control message, slot 3, whatever the result", kOverlong, -12, 3, false},
  };
  for (const LossCase& c : cases) {
    SCOPED_TRACE(c.name);
    CoreRig rig(1234);
    rig.recorder.startRecordingNow(c.slot);
    rig.port.postEvent({c.kind, c.slot, c.result});
    rig.port.postEvent({c.kind, c.slot, c.result});  // both readers report the same loss
    rig.port.pump(*rig.player);
    const WindowTimer timer = slotTimer(TimerKind::SlotRestart, c.slot);
    EXPECT_EQ(rig.port.armed(timer), c.restarts);
    // Two reports of one loss must arm the timer once; arming it again would push the restart
    // further away.
    EXPECT_EQ(rig.port.armCount(timer), c.restarts ? 1 : 0);
    if (c.restarts) {
      // The rig's number 1234 gives a period of 5000 + 1234 = 6234 ms.
      EXPECT_EQ(rig.port.period(timer), 5000 + 1234 % 5000);
    }
    // Whether or not a restart follows, a loss stops the recording and remembers that it was on,
    // so these checks hold for every case.
    EXPECT_TRUE(rig.player->channel(c.slot).resumeRecording());
    EXPECT_FALSE(rig.recorder.isRecording(c.slot));
    EXPECT_FALSE(rig.controls(c.slot).recordEnabled);
  }
}

TEST(SessionEnded, RestartDelayCoversFiveToTenSeconds) {
  // The values sit at the edges of the remainder: 4999 gives the longest delay, 9999 ms, 5000
  // wraps round to the shortest, 5000 ms, and 32767 gives 7767 ms.
  for (int r : {0, 4999, 5000, 32767}) {
    CoreRig rig(r);
    rig.port.postEvent({ChannelEventKind::SessionEnded, 1, -12});
    rig.port.pump(*rig.player);
    const int period = rig.port.period(slotTimer(TimerKind::SlotRestart, 1));
    EXPECT_GE(period, 5000);
    EXPECT_LE(period, 9999);
    EXPECT_EQ(period, 5000 + r % 5000);
  }
}

TEST(SessionEnded, StopCancelsAPendingRestartEvenIfItsTickWasAlreadyQueued) {
  CoreRig rig;
  // With empty settings an unwanted start would replace the stop text with "DID IS NULL", so the
  // status check at the end can tell the two apart.
  writeSlot(rig.settings.path(), 1, "", "");
  const WindowTimer restart = slotTimer(TimerKind::SlotRestart, 1);
  rig.port.postEvent({ChannelEventKind::SessionEnded, 1, -13});
  rig.port.pump(*rig.player);
  ASSERT_TRUE(rig.port.armed(restart));
  rig.player->stopChannel(1);
  // The timer is gone as soon as stopChannel returns, before the stop procedure has been waited
  // for.
  EXPECT_FALSE(rig.port.armed(restart));
  ASSERT_TRUE(rig.waitIdle(1));
  rig.player->onTimer(restart);  // a tick delivered before the kill
  ASSERT_TRUE(rig.waitIdle(1));
  EXPECT_EQ(rig.status(1), "Press start button to run.");
  EXPECT_FALSE(rig.player->procedureRunning(1));
}

TEST(SessionEnded, ALossReportedAfterStopDoesNotRestart) {
  CoreRig rig;
  rig.player->stopChannel(2);
  ASSERT_TRUE(rig.waitIdle(2));
  // The same event arms a restart in the tests above, where the slot was not stopped first. The
  // stop is what makes the difference here.
  rig.port.postEvent({ChannelEventKind::SessionEnded, 2, -12});
  rig.port.pump(*rig.player);
  EXPECT_FALSE(rig.port.armed(slotTimer(TimerKind::SlotRestart, 2)));
}

TEST(SessionEnded, FailedAutomaticRestartIsTriedAgainKeepingTheResumption) {
  CoreRig rig(0);
  writeSlot(rig.settings.path(), 4, "", "");  // every attempt fails at once with "DID IS NULL"
  rig.recorder.startRecordingNow(4);
  const WindowTimer restart = slotTimer(TimerKind::SlotRestart, 4);
  rig.port.postEvent({ChannelEventKind::SessionEnded, 4, -12});
  rig.port.pump(*rig.player);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(rig.port.fireTimer(*rig.player, restart));
    // The loss itself armed the timer once, so after attempt 1 the count is 2 and after attempt 3
    // it is 4. Waiting for the count ensures that the failed attempt has ended and armed the next
    // one.
    ASSERT_TRUE(rig.waitFor([&] { return rig.port.armCount(restart) == attempt + 1; }, 5s))
        << "attempt " << attempt;
    EXPECT_EQ(rig.status(4), "DID IS NULL");
    EXPECT_TRUE(rig.player->channel(4).resumeRecording());
  }
  // The retries have no end of their own within these attempts; the user's stop takes the pending
  // one away.
  rig.player->stopChannel(4);
  ASSERT_TRUE(rig.waitIdle(4));
  EXPECT_FALSE(rig.port.armed(restart));
}

TEST(SessionEnded, AStartTheUserPressedFailsOnceAndForgetsTheResumption) {
  CoreRig rig;
  // This is the state a loss during recording leaves behind. A start by the user that fails must
  // clear it and must not arm a retry, unlike the automatic restart above.
  rig.player->channel(2).setResumeRecording(true);
  rig.player->startChannel(2);
  ASSERT_TRUE(rig.waitIdle(2));
  EXPECT_EQ(rig.status(2), "DID IS NULL");
  EXPECT_FALSE(rig.port.armed(slotTimer(TimerKind::SlotRestart, 2)));
  EXPECT_FALSE(rig.player->channel(2).resumeRecording());
}

// A handshake packet as the control reader holds it: clear header then payload.
std::vector<uint8_t> handshakePacket(uint16_t code, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> packet(protocol::kHeaderSize + payload.size(), 0);
  PacketHeader header;
  header.setCode(code);
  // The length field has 16 bits, so a payload may have at most 65535 bytes before the cast cuts
  // the value.
  header.setMessagePayloadLength(static_cast<uint16_t>(payload.size()));
  std::memcpy(packet.data(), header.data(), protocol::kHeaderSize);
  std::copy(payload.begin(), payload.end(), packet.begin() + protocol::kHeaderSize);
  return packet;
}

TEST(Handshake, SessionKeyIsUnsealedWithTheSecurityCodeAndShortBlocksAreIgnored) {
  DeviceChannel ch(kSlots[0]);
  ch.setPassword("secret");
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<uint8_t> sealed(16);
  // The device's side is played here: the 16-byte session key is encrypted as one AES-128 block
  // under the security code, and the call returns the 16 bytes it wrote.
  ASSERT_EQ(
      protocol::aesEncryptBlock(128, key, 16, reinterpret_cast<const uint8_t*>("secret"), 6, sealed.data()),
      16);

  auto shortKey =
      handshakePacket(protocol::HS_SESSION_KEY, std::vector<uint8_t>(sealed.begin(), sealed.begin() + 15));
  onHandshakePacket(ch, shortKey.data(), static_cast<int32_t>(shortKey.size()));
  // A block of 15 bytes counts as no answer at all, so a login that is waiting would go on waiting
  // for a proper one.
  EXPECT_FALSE(ch.loginAnswered());
  EXPECT_FALSE(ch.loggedIn());

  // A header that claims 16 bytes while fewer were read is not trusted either.
  auto lying = handshakePacket(protocol::HS_SESSION_KEY, sealed);
  onHandshakePacket(ch, lying.data(), static_cast<int32_t>(lying.size()) - 1);
  EXPECT_FALSE(ch.loggedIn());

  auto whole = handshakePacket(protocol::HS_SESSION_KEY, sealed);
  // This is the same packet as the one before with its full length, so the length alone decided
  // that the earlier one was ignored.
  onHandshakePacket(ch, whole.data(), static_cast<int32_t>(whole.size()));
  EXPECT_TRUE(ch.loginAnswered());
  EXPECT_TRUE(ch.loggedIn());
  EXPECT_EQ(std::memcmp(ch.link().copyKey().data(), key, 16), 0);
}

TEST(Handshake, RefusalEndsTheWaitWithoutLogin) {
  DeviceChannel ch(kSlots[1]);
  ch.setPassword("secret");
  auto refused = handshakePacket(protocol::HS_REFUSED, {});
  onHandshakePacket(ch, refused.data(), static_cast<int32_t>(refused.size()));
  // The two flags together tell a refusal from silence: answered without being logged in means
  // that the device said no.
  EXPECT_TRUE(ch.loginAnswered());
  EXPECT_FALSE(ch.loggedIn());
}

TEST(DeviceMessage, IdentityIsStoredAndPanTiltFollowsTheSelectedSlot) {
  struct Case {
    const char* identity;
    int payloadSize;
    const char* selector;
    bool stored;
    int panTilt;  // -1: untouched
  };
  // A payload of 55 bytes is too short to be stored, while 56 and 60 are accepted. The selector
  // must match the slot's name exactly: with " Device1 " the identity is stored, but pan and tilt
  // stay as they were.
  const Case cases[] = {
      {"HZOR-ES-whatever", 56, "Device1", true, 1}, {"QDK-1234", 56, "Device1", true, 0},
      {"QDKN0001", 55, "Device1", false, -1},       {"HZOR-JSR", 56, " Device1 ", true, -1},
      {"HZOR-JS", 60, "Device2", true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.identity) + " / " + c.selector);
    CoreRig rig;
    rig.port.setPanTiltEnabled(true);
    rig.player->setSelectorText(c.selector);
    std::vector<uint8_t> payload(c.payloadSize, 0);
    // The identity is copied without its terminator; the zeros that already fill the payload end
    // it.
    std::memcpy(payload.data(), c.identity, std::strlen(c.identity));
    auto message = handshakePacket(protocol::MSG_DEVICE_INFO, payload);
    DeviceChannel& ch = rig.player->channel(1);
    onDeviceMessage(ch, rig.player->services(), message.data(), static_cast<int32_t>(message.size()));
    EXPECT_EQ(ch.identity()[0] != 0, c.stored);
    const bool enabled = rig.port.panTiltEnabled();
    // Pan and tilt start enabled, so only the expected value 0 turns them off; 1 and -1 both end
    // enabled.
    EXPECT_EQ(enabled, c.panTilt < 0 || c.panTilt == 1);
  }
}

}  // namespace
}  // namespace voxa::app::testing
