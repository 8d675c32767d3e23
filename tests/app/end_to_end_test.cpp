// The channel core against the real transport (rendezvous server in this process, 127.0.0.1) and
// real simulated cameras: connection outcomes with their exact texts, lost sessions and their
// restarts, Stop against running procedures, frames per second, bit rate and decoded pictures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include "core_test_support.h"
#include "devicesim/simulated_device.h"
#include "p2p/p2p_api.h"
#include "p2p/testing/test_server.h"
#include "protocol/commands.h"
#include "protocol/packet.h"
#include "transport_environment.h"

namespace voxa::app::testing {
namespace {

using voxa::testing::TransportEnvironment;

// Keeps the camera's event lines, so a test can see which commands reached it and in which order.
class LineSink : public devicesim::EventSink {
 public:
  // The lock lets the camera report from its own threads while a test reads the lines.
  void line(const std::string& text) override {
    std::lock_guard lock(lock_);
    lines_.push_back(text);
  }
  // The lines of session `number` that name one of `wanted`, in order.
  std::vector<std::string> sessionLines(int number, const std::vector<std::string>& wanted) const {
    // The colon and blank after the number keep session 1 from matching session 11. What follows
    // the prefix must equal a wanted entry in full, so "stop-first" is not taken for "stop".
    const std::string prefix = "session " + std::to_string(number) + ": ";
    std::vector<std::string> found;
    std::lock_guard lock(lock_);
    for (const auto& line : lines_) {
      const auto at = line.find(prefix);
      if (at == std::string::npos) continue;
      const std::string what = line.substr(at + prefix.size());
      if (std::find(wanted.begin(), wanted.end(), what) != wanted.end()) found.push_back(what);
    }
    return found;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;  // guarded by lock_
};

// A DID no other test uses.
std::string freshDid() {
  // The process id keeps test programs running side by side apart, and the counter separates the
  // tests within one. Process 123456 gives CORE-3456-0, then CORE-3456-1.
  static std::atomic<int> counter{0};
  return "CORE-" + std::to_string(::getpid() % 10000) + "-" + std::to_string(counter.fetch_add(1));
}

// What a test may vary about its camera. Left alone, it sends 320x240 at 25 frames per second with
// a key frame every 50 frames, thus every two seconds.
struct CameraOptions {
  std::string code = "letmein";
  devicesim::FaultSettings faults;
  int width = 320;
  int height = 240;
  int fps = 25;
  int keyInterval = 50;
  bool relayOnly = false;
};

// A simulated camera together with the sink that keeps its events. It is online from construction
// until destruction, so a test takes it offline by destroying it.
class Camera {
 public:
  Camera(const std::string& did, const CameraOptions& options) {
    devicesim::DeviceSettings s;
    s.did = did;
    // Registers the DID with the shared server first, because the camera needs the secret this
    // returns to start.
    s.secret = TransportEnvironment::server->addDevice(did);
    s.securityCode = options.code;
    s.size = {options.width, options.height};
    s.fps = options.fps;
    s.keyInterval = options.keyInterval;
    s.faults = options.faults;
    s.relayOnly = options.relayOnly;
    device_ = std::make_unique<devicesim::SimulatedDevice>(s, sink_);
    std::string error;
    // start gives 0 on success and otherwise explains itself in error. A failure is recorded
    // without ending the test, as a constructor cannot use ASSERT.
    started_ = device_->start(&error) == 0;
    EXPECT_TRUE(started_) << error;
  }
  // A camera with the same DID and secret as `earlier` (the camera coming back online).
  explicit Camera(const devicesim::DeviceSettings& earlier) {
    // The settings are used as they are, without another addDevice, since they already hold the
    // secret. A caller can change the faults in between, as the reconnection test does.
    device_ = std::make_unique<devicesim::SimulatedDevice>(earlier, sink_);
    std::string error;
    started_ = device_->start(&error) == 0;
    EXPECT_TRUE(started_) << error;
  }
  devicesim::SimulatedDevice& device() { return *device_; }
  const LineSink& events() const { return sink_; }

 private:
  // Comes before the device, which reports into it, so that it outlives the device.
  LineSink sink_;
  std::unique_ptr<devicesim::SimulatedDevice> device_;
  bool started_ = false;
};

// Write failures at the transport boundary: the second protected message written on the watched
// channel's session (CMD_START, after CMD_POST_LOGIN) is refused as if the session had ended.
std::atomic<DeviceChannel*> failCmdStartOf{nullptr};
// Counts the protected messages of the watched channel only. It is not set back, so the refusal
// happens once in the life of the process.
std::atomic<int> messagesWritten{0};

}  // namespace
}  // namespace voxa::app::testing

// These names belong to the linker's --wrap option: calls to P2P_Write arrive at the __wrap_
// function, and the __real_ name reaches the transport's own function.
extern "C" int32_t __real_P2P_Write(int32_t session, uint8_t channel, const char* buf, int32_t size);
extern "C" int32_t __wrap_P2P_Write(int32_t session, uint8_t channel, const char* buf, int32_t size) {
  using namespace voxa::app::testing;
  // Null except in the one test that sets it, so the writes of the other tests go straight
  // through.
  voxa::app::DeviceChannel* watched = failCmdStartOf.load();
  // The order of the conditions matters: the size is checked before buf[3] is read, and the
  // counter rises only for protected messages on the watched session. fetch_add returns the old
  // value, so the first message gives 0 + 1 = 1 and passes, while the second gives 2 and is
  // refused.
  if (watched != nullptr && session == watched->sessionHandle() && size >= 20 &&
      buf[3] == voxa::protocol::PKT_MESSAGE && messagesWritten.fetch_add(1) + 1 == 2) {
    return P2P_ERROR_SESSION_CLOSED_REMOTE;
  }
  return __real_P2P_Write(session, channel, buf, size);
}

namespace voxa::app::testing {
namespace {

const std::regex kRunningDirect(R"(Running\.\.\.\(P2P, Remote:127\.0\.0\.1:\d+\))");

// Each test gets a fresh player with its own settings folder. Its port works on demand, so window
// messages are handled only while the test waits or pumps, which lets a test decide when they take
// effect.
class EndToEnd : public ::testing::Test {
 protected:
  // Configures `slot` for a new camera and returns it.
  std::unique_ptr<Camera> cameraOnSlot(int slot, const CameraOptions& options = {},
                                       const std::string& settingsDid = "",
                                       const std::string& settingsCode = "") {
    // The camera is registered under its own new DID and code. The settings can be given others,
    // which is how the tests produce an unknown DID or a wrong code without touching the camera.
    const std::string did = freshDid();
    auto camera = std::make_unique<Camera>(did, options);
    writeSlot(rig.settings.path(), slot, settingsDid.empty() ? did : settingsDid,
              settingsCode.empty() ? options.code : settingsCode);
    return camera;
  }
  // Only a direct connection satisfies this; a relayed one shows another text and would run into
  // the timeout.
  bool waitRunning(int slot, std::chrono::milliseconds timeout = 15s) {
    return rig.waitFor([&] { return std::regex_match(rig.status(slot), kRunningDirect); }, timeout);
  }

  // The random part of the restart delay is fixed at 0. As a member of the fixture the rig
  // outlives the cameras in a test's body, so a camera goes offline before the player is shut
  // down.
  CoreRig rig{0};
};

TEST_F(EndToEnd, SuccessShowsEveryStageAndStreamsDecodedPictures) {
  auto camera = cameraOnSlot(1);
  const auto started = std::chrono::steady_clock::now();
  rig.player->startChannel(1);
  ASSERT_TRUE(waitRunning(1)) << rig.status(1);
  const auto history = rig.statusHistory(1);
  ASSERT_GE(history.size(), 5u);
  // Counted from the end because the history can begin with earlier texts. With five entries,
  // indices 1 to 3 are the stages and index 4 is the Running text.
  const std::vector<std::string> stages(history.end() - 4, history.end() - 1);
  EXPECT_EQ(stages,
            (std::vector<std::string>{"Connecting...", "Session Ready...(P2P)", "Stream Data Ready..."}));
  DeviceChannel& ch = rig.player->channel(1);
  EXPECT_EQ(rig.status(1), "Running...(P2P, Remote:127.0.0.1:" + std::to_string(ch.route().remotePort) + ")");
  EXPECT_TRUE(ch.running());
  EXPECT_TRUE(rig.port.armed(slotTimer(TimerKind::SlotStatus, 1)));
  EXPECT_TRUE(rig.controls(1).recordEnabled);
  EXPECT_FALSE(rig.controls(1).startEnabled);
  // A direct session has no relay time, marked by -1; a relayed one starts from 0.
  EXPECT_EQ(ch.relaySeconds(), -1);
  ASSERT_TRUE(rig.waitFor([&] { return rig.port.pictureCount(1) > 0; }, 5s));
  std::cout << "first picture after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     started)
                   .count()
            << " ms\n";
  EXPECT_EQ(rig.port.lastPictureSize(1), (std::pair<int, int>{320, 240}));
  // The pan and tilt controls depend on this identity, which starts with these eight characters.
  const auto identity = ch.identity();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(identity.data()), 8), "HZOR-JSR");

  rig.player->stopChannel(1);
  // The stop runs as a procedure of its own, so the state is checked only after that has ended.
  ASSERT_TRUE(rig.waitIdle(1));
  EXPECT_EQ(rig.status(1), "Press start button to run.");
  EXPECT_EQ(ch.sessionHandle(), -1);
  EXPECT_FALSE(ch.running());
  EXPECT_TRUE(rig.waitFor([&] { return camera->device().activeSessions() == 0; }, 5s));
  EXPECT_TRUE(rig.port.sessionReports().empty()) << "a stop ends the readers without an event";
  // The list serves as both filter and expected result. Lines come back in order of arrival, so
  // equality proves that each command reached the camera exactly once and in this order.
  const std::vector<std::string> commands{"login accepted", "post-login", "start",
                                          "start-final",    "stop-first", "stop"};
  EXPECT_EQ(camera->events().sessionLines(1, commands), commands);
}

TEST_F(EndToEnd, LowerCaseDidIsConnectedUpperCased) {
  const std::string did = freshDid();
  Camera camera(did, {});
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  std::string lower = did;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The stored DID also has blanks around it, so the channel has to trim it as well as change its
  // case.
  writeSlot(rig.settings.path(), 3, "  " + lower + " ", "letmein");
  rig.player->startChannel(3);
  ASSERT_TRUE(waitRunning(3)) << rig.status(3);
  EXPECT_EQ(rig.player->channel(3).did(), did);
}

TEST_F(EndToEnd, FailuresShowTheirTextsAndLeaveNoSessionBehindAStop) {
  struct Case {
    const char* name;
    bool unknownDid;
    const char* settingsCode;
    bool noChallenge;
    const char* expected;
    // The limits apply to the time from the start request to the expected text; an upper limit of
    // 3 s shows that a refusal does not wait out the login time.
    int minSeconds;
    int maxSeconds;
  };
  const Case cases[] = {
      {"unknown DID", true, "letmein", false, "Failed...(-6), Press stop button.", 0, 5},
      {"wrong password, refusal shown at once", false, "wrong", false, "Failed to connect(Wrong password).",
       0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CameraOptions options;
    options.faults.noChallenge = c.noChallenge;
    // For the unknown DID the camera still runs under its own name, and only the settings point
    // elsewhere.
    auto camera = cameraOnSlot(2, options, c.unknownDid ? "NOBODY-HOME-1" : "", c.settingsCode);
    const auto started = std::chrono::steady_clock::now();
    rig.player->startChannel(2);
    ASSERT_TRUE(rig.waitForStatus(2, c.expected, 15s)) << rig.status(2);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(seconds, c.minSeconds);
    EXPECT_LE(seconds, c.maxSeconds);
    ASSERT_TRUE(rig.waitIdle(2));
    // Automatic restarts are for sessions that were lost, so a failed first start must not arm the
    // timer.
    EXPECT_FALSE(rig.port.armed(slotTimer(TimerKind::SlotRestart, 2)))
        << "a Start the user pressed fails once";
    rig.player->stopChannel(2);
    ASSERT_TRUE(rig.waitIdle(2));
    EXPECT_EQ(rig.status(2), "Press start button to run.");
    EXPECT_LT(rig.player->channel(2).sessionHandle(), 0) << "no session (a failed connect keeps its result)";
    EXPECT_TRUE(rig.controls(2).startEnabled);
    EXPECT_TRUE(rig.waitFor([&] { return camera->device().activeSessions() == 0; }, 5s));
  }
}

// The security code is proven before the login: a wrong one is refused by the transport, the
// camera never sends its challenge, and the status bar says why; after five wrong codes the camera
// refuses every attempt at once for a while, the right code included.
TEST_F(EndToEnd, WrongSecurityCodeIsRefusedBeforeTheLoginAndRepeatedOnesLockTheCamera) {
  struct Attempt {
    const char* settingsCode;
    // The status text of the slot is the same for all six attempts; this part of the status bar
    // message is what separates a wrong code from a locked camera.
    const char* statusBarPart;
    const char* cameraLog;
  };
  const Attempt attempts[] = {
      {"wrong", "does not match", "security code not proven (-17)"},
      {"Letmein", "does not match", "security code not proven (-17)"},
      {"letmei", "does not match", "security code not proven (-17)"},
      {"wrong", "does not match", "security code not proven (-17)"},
      {"wrong", "does not match", "security code not proven (-17)"},  // the fifth locks the camera's DID
      {"letmein", "refuses security codes", "security code not proven (-18)"},  // refused at once
  };
  const std::string did = freshDid();
  // One camera serves all the attempts, since it is the camera that counts the wrong codes.
  Camera camera(did, {});
  int index = 0;
  for (const Attempt& a : attempts) {
    // The index is also the session number in the camera's log: every attempt opens one session,
    // so the sixth is looked up as session 6.
    SCOPED_TRACE("attempt " + std::to_string(++index));
    writeSlot(rig.settings.path(), 2, did, a.settingsCode);
    rig.player->startChannel(2);
    ASSERT_TRUE(rig.waitForStatus(2, "Failed to connect(Wrong password).", 15s)) << rig.status(2);
    // Timers of this port do not run by themselves, so the message reaches the status bar only
    // when the test fires this one.
    ASSERT_TRUE(rig.port.fireTimer(*rig.player, kStatusMessageTimer));
    EXPECT_NE(rig.port.statusMessage().find("Device2: "), std::string::npos) << rig.port.statusMessage();
    EXPECT_NE(rig.port.statusMessage().find(a.statusBarPart), std::string::npos) << rig.port.statusMessage();
    ASSERT_TRUE(rig.waitIdle(2));
    EXPECT_FALSE(rig.port.armed(slotTimer(TimerKind::SlotRestart, 2)))
        << "a Start the user pressed fails once";
    EXPECT_EQ(rig.player->channel(2).sessionHandle(), -1);
    rig.player->stopChannel(2);
    ASSERT_TRUE(rig.waitIdle(2));
    // The camera writes its log on its own time, so the line is waited for. The check for login
    // lines comes after it, when the camera has already decided on this session.
    EXPECT_TRUE(rig.waitFor([&] { return !camera.events().sessionLines(index, {a.cameraLog}).empty(); }, 5s));
    EXPECT_TRUE(camera.events().sessionLines(index, {"login accepted", "login refused"}).empty())
        << "no login ran on an unproven session";
  }
  EXPECT_TRUE(rig.waitFor([&] { return camera.device().activeSessions() == 0; }, 5s));
}

TEST_F(EndToEnd, DeviceThatNeverChallengesFailsAfterAboutTenSeconds) {
  CameraOptions options;
  // The camera accepts the session but never sends the challenge, leaving the viewer in its login
  // wait until that runs out.
  options.faults.noChallenge = true;
  auto camera = cameraOnSlot(4, options);
  const auto started = std::chrono::steady_clock::now();
  rig.player->startChannel(4);
  ASSERT_TRUE(rig.waitForStatus(4, "Failed to connect(Wrong password).", 20s)) << rig.status(4);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The measured time includes connecting as well as the wait, so the upper limit is wider than
  // the lower one.
  EXPECT_GE(seconds, 9.5);
  EXPECT_LE(seconds, 16.0);
  EXPECT_EQ(rig.player->channel(4).sessionHandle(), -1) << "the start sequence closed the session";
}

// No answer can come on a session the camera has ended: the login wait stops with the session.
TEST_F(EndToEnd, CameraEndingTheSessionDuringTheLoginFailsWithoutTheFullWait) {
  CameraOptions options;
  options.faults.noChallenge = true;
  // One second is well inside the login wait of about ten. The upper limit of 6 s below lies
  // between the two, so a viewer that sat out the whole wait would fail.
  options.faults.closeAfterS = 1.0;
  auto camera = cameraOnSlot(3, options);
  const auto started = std::chrono::steady_clock::now();
  rig.player->startChannel(3);
  ASSERT_TRUE(rig.waitForStatus(3, "Failed to connect(Wrong password).", 20s)) << rig.status(3);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(seconds, 1.0);
  EXPECT_LE(seconds, 6.0) << "the wait went on after the session had ended";
  ASSERT_TRUE(rig.waitIdle(3));
  EXPECT_EQ(rig.player->channel(3).sessionHandle(), -1) << "the start sequence closed the session";
  EXPECT_TRUE(rig.waitFor([&] { return camera->device().activeSessions() == 0; }, 5s));
}

TEST_F(EndToEnd, StopDuringTheLoginWaitEndsTheProcedureAndASecondStartIsRefused) {
  CameraOptions options;
  options.faults.noChallenge = true;
  auto camera = cameraOnSlot(1, options);
  rig.player->startChannel(1);
  // This text means that the session is open and the procedure is waiting for the challenge, which
  // is the moment the stop has to interrupt.
  ASSERT_TRUE(rig.waitForStatus(1, "Stream Data Ready...", 10s));
  rig.player->startChannel(1);  // refused: the first procedure still runs
  const auto stopped = std::chrono::steady_clock::now();
  rig.player->stopChannel(1);
  ASSERT_TRUE(rig.waitIdle(1, 5s));
  // Less than the ten seconds or so of a full login wait, so the wait must have been cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
  EXPECT_EQ(rig.status(1), "Press start button to run.");
  EXPECT_EQ(rig.player->channel(1).sessionHandle(), -1);
  EXPECT_TRUE(rig.waitFor([&] { return camera->device().activeSessions() == 0; }, 5s));
  // A single accepted session shows that the second start opened no connection of its own.
  EXPECT_EQ(camera->device().acceptedSessions(), 1);
  // Goes through the whole history because a refusal shown for a moment would be hidden by the
  // idle text that follows.
  for (const auto& text : rig.statusHistory(1)) {
    EXPECT_NE(text, "Failed to connect(Wrong password).") << "a cancelled login is not a refusal";
  }
}

TEST_F(EndToEnd, CmdStartNotWrittenLeavesTheWorkersRunningWithoutStatusTimer) {
  auto camera = cameraOnSlot(2);
  DeviceChannel& ch = rig.player->channel(2);
  // Set before the start so that the count begins with this session's first message, and cleared
  // only after the procedure has ended, when it can no longer be writing.
  failCmdStartOf.store(&ch);
  rig.player->startChannel(2);
  ASSERT_TRUE(rig.waitIdle(2));
  failCmdStartOf.store(nullptr);
  // The two are the post-login message and the refused start; a third would be the final start
  // message.
  EXPECT_EQ(messagesWritten.load(), 2) << "CMD_START_FINAL is not sent after a failed CMD_START";
  // The text stays at the last stage reached, since the step to Running comes only after a
  // successful start command.
  EXPECT_EQ(rig.status(2), "Stream Data Ready...");
  EXPECT_TRUE(ch.running());
  EXPECT_TRUE(ch.workerAlive(Worker::Recording));
  EXPECT_FALSE(rig.port.armed(slotTimer(TimerKind::SlotStatus, 2)));
  EXPECT_FALSE(rig.controls(2).startEnabled);
  rig.player->stopChannel(2);
  ASSERT_TRUE(rig.waitIdle(2));
  EXPECT_EQ(ch.sessionHandle(), -1);
  EXPECT_FALSE(ch.workerAlive(Worker::Audio));
}

TEST_F(EndToEnd, ShutdownEndsARunningConnectionProcedureAndClosesItsSession) {
  CameraOptions options;
  // Slot 3 hangs in its login wait while slot 1 streams, so one shutdown has to end both a running
  // procedure and a live session.
  options.faults.noChallenge = true;
  auto camera = cameraOnSlot(3, options);
  auto streaming = cameraOnSlot(1);
  rig.player->startChannel(1);
  ASSERT_TRUE(waitRunning(1));
  rig.player->startChannel(3);
  ASSERT_TRUE(rig.waitForStatus(3, "Stream Data Ready...", 10s));
  const auto started = std::chrono::steady_clock::now();
  // The rig's destructor calls shutdown once more, so a second call has to be harmless.
  rig.player->shutdown();
  // Below the length of a login wait, so the shutdown must have interrupted slot 3 rather than
  // waited for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE(rig.player->procedureRunning(3));
  EXPECT_FALSE(rig.player->channel(3).holdsConnectionThread());
  for (int slot : {1, 3}) {
    EXPECT_EQ(rig.player->channel(slot).sessionHandle(), -1);
    EXPECT_FALSE(rig.player->channel(slot).running());
  }
  EXPECT_TRUE(rig.waitFor([&] { return camera->device().activeSessions() == 0; }, 5s));
  EXPECT_TRUE(rig.waitFor([&] { return streaming->device().activeSessions() == 0; }, 5s));
}

TEST_F(EndToEnd, PanTiltFollowsTheSelectedSlotAndItsDeviceIdentity) {
  auto camera = cameraOnSlot(2);
  // The selector text decides which slot a click goes to, and it is set before the session exists.
  rig.player->setSelectorText("Device2");
  rig.player->startChannel(2);
  ASSERT_TRUE(waitRunning(2));
  // The buttons are enabled some time after the Running text, once the device's identity has
  // arrived.
  ASSERT_TRUE(rig.waitFor([&] { return rig.port.panTiltEnabled(); }, 5s)) << "HZOR-JSR-DEVSIM qualifies";
  const auto before = camera->device().viewPosition();
  EXPECT_GT(rig.player->panTiltClicked(protocol::panTiltMove(protocol::PanTiltDirection::Right)), 0);
  EXPECT_TRUE(rig.waitFor([&] { return !(camera->device().viewPosition() == before); }, 5s));

  rig.player->setSelectorText("Device1");  // a slot without session: the click goes nowhere useful
  const auto moved = camera->device().viewPosition();
  // The result tells the cases apart: positive when the command was written, negative for a known
  // slot without a session, and 0 for a name that matches no slot.
  EXPECT_LT(rig.player->panTiltClicked(protocol::panTiltMove(protocol::PanTiltDirection::Left)), 0);
  rig.player->setSelectorText(" Device2");  // names are compared exactly
  EXPECT_EQ(rig.player->panTiltClicked(protocol::panTiltMove(protocol::PanTiltDirection::Left)), 0);
  // The condition never holds, so this keeps the window thread working for 300 ms and gives a
  // stray command time to reach the camera before the position is compared.
  rig.waitFor([] { return false; }, 300ms);
  EXPECT_EQ(camera->device().viewPosition(), moved);

  // Taken before the stop because the assertion is about the one close that the stop adds.
  const int closedBefore = rig.port.sessionsClosed(2);
  rig.player->stopChannel(2);
  ASSERT_TRUE(rig.waitIdle(2));
  EXPECT_FALSE(rig.port.panTiltEnabled());
  EXPECT_EQ(rig.port.sessionsClosed(2), closedBefore + 1);
}

// One fault and the first event it must cause. The entries for over-long control messages name no
// result code, while the data packet ends the session with result 0.
struct OverlongCase {
  const char* name;
  int slot;
  devicesim::FaultSettings faults;
  ChannelEvent expected;
};

TEST_F(EndToEnd, OverlongPacketsEndTheSessionWithoutRestartOnEverySlot) {
  devicesim::FaultSettings overlongControl;
  overlongControl.oversizedControl = true;
  devicesim::FaultSettings overlongData;
  overlongData.oversizedData = true;
  const OverlongCase cases[] = {
      {"over-long control message, slot 1", 1, overlongControl, {ChannelEventKind::OverlongControl, 1}},
      {"over-long control message, slot 2", 2, overlongControl, {ChannelEventKind::OverlongControl, 2}},
      {"over-long data packet, slot 3", 3, overlongData, {ChannelEventKind::SessionEnded, 3, 0}},
  };
  for (const OverlongCase& c : cases) {
    SCOPED_TRACE(c.name);
    CameraOptions options;
    options.faults = c.faults;
    auto camera = cameraOnSlot(c.slot, options);
    // Reports pile up over the cases, so this case's first event is the one at this index.
    const size_t eventsBefore = rig.port.sessionReports().size();
    rig.player->startChannel(c.slot);
    DeviceChannel& ch = rig.player->channel(c.slot);
    // Waits for the report and not for Running, since the fault may strike before that text is
    // shown.
    ASSERT_TRUE(rig.waitFor([&] { return rig.port.sessionReports().size() > eventsBefore; }, 15s));
    EXPECT_EQ(rig.port.sessionReports()[eventsBefore], c.expected);
    ASSERT_TRUE(rig.waitIdle(c.slot));
    // Handles reports that are still queued, so that a late second one could not arm a restart
    // after the checks.
    rig.port.pump(*rig.player);
    EXPECT_EQ(ch.sessionHandle(), -1);
    EXPECT_FALSE(ch.running());
    EXPECT_FALSE(rig.controls(c.slot).recordEnabled);
    // The number of times the timer was armed, not just its present state, so a restart set and
    // then cancelled would also be caught. Each case has its own slot, so the count starts at 0.
    EXPECT_EQ(rig.port.armCount(slotTimer(TimerKind::SlotRestart, c.slot)), 0);
    EXPECT_TRUE(rig.waitFor([&] { return camera->device().activeSessions() == 0; }, 5s));
  }
}

TEST_F(EndToEnd, ASessionClosedOnThisSideIsNotRestarted) {
  auto camera = cameraOnSlot(2);
  rig.player->startChannel(2);
  ASSERT_TRUE(waitRunning(2));
  // Lets the start procedure finish first, so that only the readers meet the closed session.
  ASSERT_TRUE(rig.waitIdle(2));
  // Closes the session behind the channel's back, so the readers find out through the transport
  // and not through a stop.
  P2P_Close(rig.player->channel(2).sessionHandle());
  ASSERT_TRUE(rig.waitFor([&] { return !rig.player->channel(2).running(); }, 5s));
  rig.port.pump(*rig.player);
  // How many readers report depends on timing, and none is accepted too. Any report must carry
  // -14, unlike the -12 after the camera's own close and the -13 after silence.
  for (const auto& event : rig.port.sessionReports()) {
    EXPECT_EQ(event, (ChannelEvent{ChannelEventKind::SessionEnded, 2, -14}));
  }
  EXPECT_FALSE(rig.port.armed(slotTimer(TimerKind::SlotRestart, 2)));
}

// Two lower-case digits for each byte with the high half first, so 0x0f becomes "0f" and keeps its
// zero; devicesim is given the secret in this form.
std::string hexOf(const p2p::testing::DeviceSecret& secret) {
  std::string text;
  for (uint8_t b : secret) {
    static const char* digits = "0123456789abcdef";
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// A camera that falls silent without a goodbye: a devicesim process killed outright.
TEST_F(EndToEnd, SilentDeviceIsNoticedAndRestarted) {
  const std::string did = freshDid();
  const std::string codeFile = rig.settings.path() + "/code";
  { std::ofstream(codeFile) << "letmein\n"; }
  // The camera has to be a process of its own, because one in this process could not be killed
  // without running its destructor.
  p2p::testing::ChildProcess camera(
      {DEVICESIM_PATH, "--init-string", TransportEnvironment::server->initString(), "--device",
       "did=" + did + ",secret=" + hexOf(TransportEnvironment::server->addDevice(did)) +
           ",code-file=" + codeFile + ",size=320x240,audio=none"});
  bool registered = false;
  // Other lines may come first, so they are skipped; the loop also ends when no line is left to
  // read, and the flag tells which it was.
  while (const auto line = camera.readLine(5000)) {
    if (line->find("registered") != std::string::npos) {
      registered = true;
      break;
    }
  }
  ASSERT_TRUE(registered);
  writeSlot(rig.settings.path(), 4, did, "letmein");
  rig.player->startChannel(4);
  ASSERT_TRUE(waitRunning(4)) << rig.status(4);
  const auto silentFrom = std::chrono::steady_clock::now();
  camera.signalAndWait(SIGKILL, 5000);
  const WindowTimer restart = slotTimer(TimerKind::SlotRestart, 4);
  // The lower limit below makes sure that a short silence is not taken for a loss, and this 20 s
  // wait is the upper one.
  ASSERT_TRUE(rig.waitFor([&] { return rig.port.armed(restart); }, 20s));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - silentFrom).count();
  EXPECT_GE(seconds, 9.0);
  const auto events = rig.port.sessionReports();
  ASSERT_FALSE(events.empty());
  // Only the first event is compared, because the second reader may or may not have reported by
  // now.
  EXPECT_EQ(events[0], (ChannelEvent{ChannelEventKind::SessionEnded, 4, -13}));
  EXPECT_EQ(rig.port.armCount(restart), 1);
  EXPECT_EQ(rig.player->channel(4).sessionHandle(), -1);
}

TEST_F(EndToEnd, RelayedSessionShowsRelayTextsAndIsStoppedAfter600Ticks) {
  CameraOptions options;
  options.relayOnly = true;
  auto camera = cameraOnSlot(2, options);
  rig.player->startChannel(2);
  const std::regex running(R"(Running\.\.\.\(RLY, Remote:127\.0\.0\.1:\d+\))");
  ASSERT_TRUE(rig.waitFor([&] { return std::regex_match(rig.status(2), running); }, 15s)) << rig.status(2);
  // Counted back from the end: Running is last, Stream Data Ready before it, and this text third.
  EXPECT_EQ(rig.statusHistory(2).end()[-3], "Session Ready...(RLY)");
  DeviceChannel& ch = rig.player->channel(2);
  EXPECT_EQ(ch.route().remotePort, TransportEnvironment::server->port()) << "the relay is the server";
  EXPECT_EQ(ch.relaySeconds(), 0);
  ASSERT_TRUE(rig.waitFor([&] { return ch.recording().videoFrameCount.load() > 0; }, 5s));
  // A tick made by hand: the text changes from the RLY form of the start to the Relay form with
  // the server's address.
  rig.player->onTimer(slotTimer(TimerKind::SlotStatus, 2));
  EXPECT_EQ(rig.status(2),
            "Running...(Relay, Server:127.0.0.1:" + std::to_string(ch.route().remotePort) + ")");

  // The relay time counts clock ticks and not real time, so ten minutes pass in a loop. After 599
  // ticks the channel must still run; the next one makes 600 and stops it.
  for (int tick = 0; tick < 599; ++tick) rig.player->onTimer(kClockTimer);
  rig.port.pump(*rig.player);
  EXPECT_TRUE(ch.running());
  rig.player->onTimer(kClockTimer);
  // The stop is started from the tick and finishes through queued messages, so the test pumps and
  // waits before looking at the result.
  rig.port.pump(*rig.player);
  ASSERT_TRUE(rig.waitIdle(2));
  EXPECT_FALSE(ch.running());
  EXPECT_EQ(ch.sessionHandle(), -1);
  EXPECT_EQ(rig.status(2), "Press start button to run.");
  ASSERT_EQ(rig.port.messageBoxes().size(), 1u);
  EXPECT_EQ(rig.port.messageBoxes()[0].first, "Relay mode can only run 600 seconds.");
}

// The camera closes the streaming session (the viewer sends nothing after its start, so the close
// comes from the camera's clock) and then stays away for several restart attempts (the semantics
// do not depend on how long); each failed attempt arms a new restart and the pending recording
// resumption survives them.
TEST_F(EndToEnd, CameraClosingTheSessionAndGoingOfflineIsReconnectedWithItsRecording) {
  // Long enough to reach Running and mark the recording before the camera closes.
  constexpr double kCloseAfterS = 3;
  const std::string did = freshDid();
  // Kept by the test so that the camera can come back later with the same DID and secret.
  devicesim::DeviceSettings settings;
  settings.did = did;
  settings.secret = TransportEnvironment::server->addDevice(did);
  settings.securityCode = "letmein";
  settings.size = {320, 240};
  settings.faults.closeAfterS = kCloseAfterS;
  auto camera = std::make_unique<Camera>(settings);
  writeSlot(rig.settings.path(), 3, did, "letmein");
  const auto started = std::chrono::steady_clock::now();
  rig.player->startChannel(3);
  ASSERT_TRUE(waitRunning(3));
  // The slot has to be recording when the session is lost; otherwise there would be nothing to
  // resume.
  rig.recorder.startRecordingNow(3);

  // The window thread stays busy (no pumping) while the session ends, so each reader meets the
  // end before the first report's handling clears `running` and both reports queue up.
  DeviceChannel& ch = rig.player->channel(3);
  // Sleeps without pumping until both readers have ended, or for ten seconds at most.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((ch.workerAlive(Worker::DataReader) || ch.workerAlive(Worker::ControlReader)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(ch.workerAlive(Worker::DataReader) || ch.workerAlive(Worker::ControlReader));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::duration<double>(kCloseAfterS))
      << "the session ended by the camera's close, not before";
  EXPECT_EQ(camera->events().sessionLines(1, {"fault applied: close-after"}).size(), 1u);
  camera.reset();  // offline from now on: restart attempts find no camera
  // Handles both queued reports in one go; the second must not arm another restart.
  rig.port.pump(*rig.player);
  const ChannelEvent loss{ChannelEventKind::SessionEnded, 3, -12};
  EXPECT_EQ(rig.port.sessionReports(), (std::vector<ChannelEvent>{loss, loss})) << "both readers report";
  const WindowTimer restart = slotTimer(TimerKind::SlotRestart, 3);
  EXPECT_EQ(rig.port.armCount(restart), 1) << "one loss arms one restart";
  // The delay lies between 5 and just under 10 seconds, and the test does not wait for it but
  // fires the timer itself.
  EXPECT_GE(rig.port.period(restart), 5000);
  EXPECT_LE(rig.port.period(restart), 9999);
  EXPECT_TRUE(ch.resumeRecording());
  EXPECT_FALSE(rig.controls(3).recordEnabled);
  // The loss has armed the timer once already, so the first failed attempt brings the count to 2
  // and the second to 3.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    ASSERT_TRUE(rig.port.fireTimer(*rig.player, restart));
    ASSERT_TRUE(rig.waitFor([&] { return rig.port.armCount(restart) == attempt + 1; }, 15s)) << rig.status(3);
    EXPECT_TRUE(rig.player->channel(3).resumeRecording());
    EXPECT_EQ(rig.recorder.recordCommands(3), 0);
    // rfind with position 0 matches only at the start of the text, so any failure code is
    // accepted.
    EXPECT_EQ(rig.status(3).rfind("Failed...(", 0), 0u) << rig.status(3);
  }
  settings.faults.closeAfterS = 0;  // back online, and keeping the session this time
  camera = std::make_unique<Camera>(settings);
  ASSERT_TRUE(rig.port.fireTimer(*rig.player, restart));
  ASSERT_TRUE(waitRunning(3)) << rig.status(3);
  ASSERT_TRUE(rig.waitIdle(3));
  // One command in all: the failed attempts issued none, and the successful one resumes the
  // recording and clears the mark.
  EXPECT_EQ(rig.recorder.recordCommands(3), 1);
  EXPECT_FALSE(rig.player->channel(3).resumeRecording());
  EXPECT_FALSE(rig.port.armed(restart));
}

// Frames per second from the statistics line and the bit rate, against what the camera sends.
class CountingAudio : public media::AudioSink {
 public:
  // Adds 4 bytes to each frame's size, as the recorder below does, so that the sum can be compared
  // with the channel's meter. The counter is atomic because the test reads it while frames arrive.
  void playAudioFrame(int, const uint8_t*, int32_t size) override { bytes.fetch_add(size + 4); }
  std::atomic<uint64_t> bytes{0};
};

// Compares what the statistics line and the meter claim with the bytes the test's own sinks
// received over the same time. It builds its player by hand because the rig offers no place for
// these sinks.
TEST(EndToEndRates, FramesPerSecondAndBitRateFollowTheCamera) {
  class CountingRecorder : public record::NoRecorder {
   public:
    void writeVideoFrame(int, const uint8_t*, int32_t size) override { bytes.fetch_add(size + 4); }
    std::atomic<uint64_t> bytes{0};
  };
  TempFolder settings;
  // Both sinks are declared before the player, which holds pointers to them, and so outlive it.
  CountingRecorder recorder;
  CountingAudio audio;
  NotingPort port;
  PlayerOptions options;
  options.settings = voxa::settings::SettingsStore(settings.path());
  options.recorder = &recorder;
  options.audio = &audio;
  Player player(port, options);
  player.initialize(std::nullopt);
  const std::string did = freshDid();
  CameraOptions cameraOptions;
  cameraOptions.keyInterval = 5;  // many key frames per window, so windows carry alike byte counts
  Camera camera(did, cameraOptions);
  writeSlot(settings.path(), 1, did, "letmein");
  player.startChannel(1);
  ASSERT_TRUE(port.runUntil(
      player, [&] { return std::regex_match(port.text(1, SlotText::Status), kRunningDirect); }, 15s));
  DeviceChannel& ch = player.channel(1);
  // Skip the start, then measure over four status ticks of two seconds.
  port.runUntil(
      player, [] { return false; }, 2s);
  // This tick closes the window that includes the start; the byte count and the time are taken
  // right after it so that all the measurements begin together.
  player.onTimer(slotTimer(TimerKind::SlotStatus, 1));
  const uint64_t bytesAtStart = recorder.bytes.load() + audio.bytes.load();
  const auto measureStart = std::chrono::steady_clock::now();
  auto lastTick = measureStart;
  double fpsSum = 0;
  double kbpsSum = 0;
  constexpr int kTicks = 4;
  for (int tick = 0; tick < kTicks; ++tick) {
    // Keeps the window thread working for two seconds, since the condition never holds.
    port.runUntil(
        player, [] { return false; }, 2s);
    player.onTimer(slotTimer(TimerKind::SlotStatus, 1));
    // The line assumes ticks 2 s apart; a busy machine may deliver them later.
    const auto now = std::chrono::steady_clock::now();
    const double tickSeconds = std::chrono::duration<double>(now - lastTick).count();
    lastTick = now;
    float fps = 0;
    float kbps = 0;
    int n = 0;
    // All three numbers must be read, so a change in the layout of the line fails here and not as
    // a wrong average.
    ASSERT_EQ(
        std::sscanf(port.text(1, SlotText::Statistics).c_str(), "N:%d, FPS:%f, %fkbps", &n, &fps, &kbps), 3)
        << port.text(1, SlotText::Statistics);
    // The shown rate assumes a 2 s window, so it is scaled to the real one. If a tick comes after
    // 2.4 s, 60 frames are shown as 30, and 30 * 2 / 2.4 gives the true 25.
    fpsSum += fps * 2.0 / tickSeconds;
    kbpsSum += ch.media().bitrateKbps.load();
  }
  const double seconds = std::chrono::duration<double>(lastTick - measureStart).count();
  // Here 1 kbit is 1024 bits: 256000 bytes in 8 s make 256000 * 8 / 1024 / 8 = 250 kbps.
  const double sentKbps =
      (recorder.bytes.load() + audio.bytes.load() - bytesAtStart) * 8.0 / 1024.0 / seconds;
  std::cout << "fps " << fpsSum / kTicks << ", meter " << kbpsSum / kTicks << " kbps, sent " << sentKbps
            << " kbps\n";
  EXPECT_NEAR(fpsSum / kTicks, 25.0, 2.5);
  // The meter may differ by a tenth of the measured rate, as frames near a tick can fall into
  // either window.
  EXPECT_NEAR(kbpsSum / kTicks, sentKbps, sentKbps * 0.1);
  // Ends the session while the camera, the port and the sinks still exist.
  player.shutdown();
}

}  // namespace
}  // namespace voxa::app::testing
