// The simulated camera through the real transport: a rendezvous server in this process, the device
// registered with it, and a scripted viewer on real UDP sockets on 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "device/annexb.h"
#include "devicesim/simulated_device.h"
#include "h264_decode.h"
#include "p2p/testing/impairment_proxy.h"
#include "p2p/testing/test_server.h"
#include "scripted_viewer.h"

namespace voxa::devicesim {
namespace {

using namespace device;

using namespace protocol;
using testing::H264Decoder;
using testing::Millis;
using testing::Received;
using testing::ScriptedViewer;

// Default identity for the device and its viewers. It also starts the device's log lines, so a
// test that puts it before the message pins the line to this camera.
const std::string kDid = "VOXA-000001-DEVSIM";
// Used both as the security code at connect and as the login code. The refusal tests use a code
// that differs in the last character alone.
const std::string kCode = "c0de-1234";

// Keeps the device's log lines in memory so that tests can assert on them. The lock lets the
// device add lines while a test searches them.
class CapturingSink : public EventSink {
 public:
  void line(const std::string& text) override {
    std::lock_guard guard(lock_);
    lines_.push_back(text);
  }
  // Matches a substring of a single line, so a test may leave out the DID prefix. Text spread over
  // two lines is not found.
  bool contains(const std::string& text) {
    std::lock_guard guard(lock_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Returns a copy, so the caller can loop over it without holding the lock while the device goes
  // on logging.
  std::vector<std::string> lines() {
    std::lock_guard guard(lock_);
    return lines_;
  }
  // Needed when one test runs several devices in turn: a line left from an earlier device would
  // satisfy a search that doesn't name the DID.
  void clear() {
    std::lock_guard guard(lock_);
    lines_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;  // guarded by lock_
};

// Gives each test its own rendezvous server and an initialised transport library. The device is
// not started here, because the tests differ in its settings: they call startDevice first, then
// connect viewers to it.
class EndToEndTest : public ::testing::Test {
 protected:
  // The server comes first because the library is initialised with the server's own init string. A
  // failed assertion here keeps the test body from running.
  void SetUp() override {
    server_ = std::make_unique<p2p::testing::TestServer>();
    ASSERT_EQ(P2P_Initialize(server_->initString().c_str()), 0);
  }
  // Takes things down in the reverse order of their start: the device while the library still
  // works, then the library, then the server. The null check covers tests that never started a
  // device or have already released it.
  void TearDown() override {
    if (device_) device_->stop();
    device_.reset();
    P2P_DeInitialize();
    server_.reset();
  }

  // Registers the DID with the server, builds small, fast default settings around the secret it
  // returns, and starts the device. It returns void because the ASSERT macros need that.
  void startDevice(const std::function<void(DeviceSettings&)>& tweak = {}, const std::string& did = kDid) {
    DeviceSettings settings;
    settings.did = did;
    const auto secret = server_->addDevice(did);
    std::copy(secret.begin(), secret.end(), settings.secret.begin());
    settings.securityCode = kCode;
    settings.size = {320, 240};
    settings.fps = 25;
    // A key frame about once a second at 25 fps, so short captures begin at a requested key frame
    // and are followed by non-key frames.
    settings.keyInterval = 25;
    // Runs after the defaults so that a test can override them. The check matters: an empty
    // function is a valid argument, used by the plain layout case, and calling it would throw.
    if (tweak) tweak(settings);
    device_ = std::make_unique<SimulatedDevice>(settings, sink_);
    std::string error;
    ASSERT_EQ(device_->start(&error), 0) << error;
  }

  // A viewer that has logged in and started the stream.
  void streamingViewer(ScriptedViewer& viewer, const std::string& did = kDid) {
    // The order is fixed: the connection proves the security code, the login needs that session,
    // and the stream is started on a logged-in session.
    ASSERT_TRUE(viewer.connect(did, kCode));
    ASSERT_TRUE(viewer.login(kCode).accepted);
    viewer.startStream();
  }

  // Every data packet that arrives within `duration`.
  static std::vector<Received> collect(ScriptedViewer& viewer, Millis duration) {
    // Time-outs are skipped until the deadline, so an empty result means silence for the whole
    // duration. Packets that fail to decrypt are kept, and callers check decryptResult where it
    // matters.
    std::vector<Received> packets;
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
      Received r = viewer.receive(kDataChannel, ScriptedViewer::remaining(deadline));
      if (r.status == ReceiveStatus::Packet || r.status == ReceiveStatus::Oversized)
        packets.push_back(std::move(r));
      // A closed session has nothing more to give, and reading stops at an oversized packet. That
      // packet was stored just before, so a test finds it at packets.back().
      if (r.status == ReceiveStatus::SessionEnded || r.status == ReceiveStatus::Oversized) break;
    }
    return packets;
  }

  // Polls every 50 ms. The condition is tested before the clock, so it gets at least one try, and
  // the wait can overrun the timeout by about one sleep.
  static bool waitUntil(const std::function<bool()>& done, Millis timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(Millis(50));
    }
    return true;
  }

  // Drops packets that did not decrypt without reporting them, so a test that cares about those
  // must look at the full list. Arrival order is kept.
  static std::vector<Received> videoOf(const std::vector<Received>& packets) {
    std::vector<Received> video;
    for (const auto& p : packets) {
      if (p.type == PKT_VIDEO && p.decryptResult == 0) video.push_back(p);
    }
    return video;
  }

  // The picture widths the video decodes to, each change once.
  static std::vector<int> decodedWidths(const std::vector<Received>& video) {
    // One decoder for the whole list, because a non-key frame can be decoded only after the frames
    // it refers to.
    H264Decoder decoder;
    std::vector<int> widths;
    for (const auto& p : video) {
      if (const auto picture = decoder.decode(p.payload(), p.payloadSize())) {
        // Compares with the last entry, not with the whole list: 320, 320, 160 gives {320, 160},
        // and a later return to 320 would add a third entry.
        if (widths.empty() || widths.back() != picture->width) widths.push_back(picture->width);
      }
    }
    return widths;
  }

  std::unique_ptr<p2p::testing::TestServer> server_;
  // Declared before device_, so it is destroyed after the device that logs into it.
  CapturingSink sink_;
  std::unique_ptr<SimulatedDevice> device_;
};

TEST_F(EndToEndTest, RightCodeLogsInAndReceivesTheIdentity) {
  startDevice();
  ScriptedViewer viewer;
  ASSERT_TRUE(viewer.connect(kDid, kCode));
  const auto login = viewer.login(kCode);
  EXPECT_TRUE(login.challenged);
  EXPECT_TRUE(login.accepted);
  EXPECT_GE(login.deviceInfoPayload, static_cast<size_t>(kDeviceInfoMinPayload));
  EXPECT_EQ(login.identity, "HZOR-JSR-DEVSIM");
  EXPECT_TRUE(sink_.contains(kDid + ": session 1: connected"));
  EXPECT_TRUE(sink_.contains(kDid + ": session 1: login accepted"));
  // The code must not leak into the log, so each captured line is searched for it and printed if
  // it is found.
  for (const auto& line : sink_.lines()) EXPECT_EQ(line.find(kCode), std::string::npos) << line;
}

TEST_F(EndToEndTest, WrongCodeIsRefused) {
  startDevice();
  ScriptedViewer viewer;
  // Connects with the right code so that the session reaches the login. Only the login code is
  // wrong, which is why a challenge is still expected.
  ASSERT_TRUE(viewer.connect(kDid, kCode));
  const auto login = viewer.login("c0de-1235");
  EXPECT_TRUE(login.challenged);
  EXPECT_TRUE(login.refused);
  EXPECT_FALSE(login.accepted);
  EXPECT_TRUE(sink_.contains("session 1: login refused"));
}

// The security code is proven before the login: a viewer with another code gets no session, and
// the device never sends its challenge on it.
TEST_F(EndToEndTest, WrongSecurityCodeEndsTheSessionBeforeTheLogin) {
  startDevice();
  ScriptedViewer viewer;
  EXPECT_FALSE(viewer.connect(kDid, "c0de-1235"));
  // The viewer learns the reason from the transport's authentication result, since there is no
  // session on which a login reply could arrive.
  EXPECT_EQ(viewer.authResult(), P2P_ERROR_AUTHENTICATION);
  EXPECT_TRUE(
      waitUntil([&] { return sink_.contains("session 1: security code not proven (-17)"); }, Millis(2000)));
  // Checked after the wait above, when the device has already given its verdict on the session.
  // Before that, the absence of a login line would prove little.
  EXPECT_FALSE(sink_.contains("session 1: login"));
  // The failed session must also give its slot back. This is polled because the device ends it in
  // its own time.
  EXPECT_TRUE(waitUntil([&] { return device_->activeSessions() == 0; }, Millis(3000)));
}

TEST_F(EndToEndTest, StreamDecodesFromAKeyFrameWithAudioInWholeBlocks) {
  startDevice();
  ScriptedViewer viewer;
  streamingViewer(viewer);
  const auto packets = collect(viewer, Millis(1500));
  const auto video = videoOf(packets);
  // 1.5 s at 25 fps is about 37 frames. Asking for 10 leaves room for a slow machine.
  ASSERT_GE(video.size(), 10u);
  EXPECT_EQ(video.front().header().frameKind(), 0) << "the stream opens with a key frame";
  H264Decoder decoder;
  int pictures = 0;
  uint32_t lastVideoTime = 0;
  for (const auto& p : video) {
    EXPECT_EQ(p.header().codecId(), CODEC_H264);
    // Equal video timestamps are accepted here, while the audio check below wants strictly rising
    // ones.
    EXPECT_GE(p.header().timestampMs(), lastVideoTime);
    lastVideoTime = p.header().timestampMs();
    const auto picture = decoder.decode(p.payload(), p.payloadSize());
    // Each packet must yield its picture at once, so a packet holds a complete access unit and the
    // encoder adds no reordering delay.
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->width, 320);
    EXPECT_EQ(picture->height, 240);
    ++pictures;
  }
  EXPECT_EQ(pictures, static_cast<int>(video.size()));
  int audioFrames = 0;
  // Signed and starting at -1 so that a first timestamp of 0 passes the strict comparison below.
  int64_t lastAudioTime = -1;
  for (const auto& p : packets) {
    // Runs over the full list because videoOf has already filtered out video that failed to
    // decrypt.
    ASSERT_EQ(p.decryptResult, 0);
    if (p.type != PKT_AUDIO) continue;
    ++audioFrames;
    EXPECT_EQ(p.header().codecId(), CODEC_ADPCM);
    EXPECT_GT(p.payloadSize(), 0u);
    EXPECT_EQ(p.payloadSize() % 160, 0u);
    EXPECT_GT(static_cast<int64_t>(p.header().timestampMs()), lastAudioTime);
    lastAudioTime = p.header().timestampMs();
  }
  EXPECT_GE(audioFrames, 20);  // about one every 40 ms
  EXPECT_TRUE(sink_.contains("session 1: start"));
}

// Center chroma of the newest picture that shows a change in `expected` direction, within 3 s.
struct ChromaWatch {
  // A reference: the viewer must outlive the watch. Anything else reading the data channel would
  // take frames away from the decoder here.
  ScriptedViewer& viewer;
  H264Decoder decoder;
  // Chroma as (U, V). It stays at zero until a first picture has been decoded, so call settle
  // before using it as a starting point.
  std::pair<double, double> last{0, 0};

  // Reads for the full 400 ms even if nothing changes, which gives the stream time to deliver its
  // first pictures.
  std::pair<double, double> settle() {
    const auto deadline = std::chrono::steady_clock::now() + Millis(400);
    while (std::chrono::steady_clock::now() < deadline) pump(deadline);
    return last;
  }
  // Waits until the centre chroma differs from `from` by at least `minDelta` in (du, dv) direction.
  bool waitFor(std::pair<double, double> from, int du, int dv, double minDelta) {
    const auto deadline = std::chrono::steady_clock::now() + Millis(3000);
    while (std::chrono::steady_clock::now() < deadline) {
      pump(deadline);
      // Multiplying by the direction makes movement the right way positive. From U 120 to 132 with
      // du = +1 gives 12 and passes a minimum of 9; with du = -1 it gives -12 and fails.
      const double movedU = (last.first - from.first) * du;
      const double movedV = (last.second - from.second) * dv;
      // A direction of 0 means this axis must hold still, within 3 levels, so a diagonal move does
      // not pass for a straight one.
      const bool uOk = du == 0 ? std::abs(last.first - from.first) < 3 : movedU >= minDelta;
      const bool vOk = dv == 0 ? std::abs(last.second - from.second) < 3 : movedV >= minDelta;
      if (uOk && vOk) return true;
    }
    return false;
  }
  // Handles at most one packet and may wait until the deadline for it. Audio and undecryptable
  // packets are ignored, and `last` keeps its value when no picture comes out.
  void pump(std::chrono::steady_clock::time_point deadline) {
    const Received r = viewer.receive(kDataChannel, ScriptedViewer::remaining(deadline));
    if (r.status != ReceiveStatus::Packet || r.type != PKT_VIDEO || r.decryptResult != 0) return;
    if (const auto picture = decoder.decode(r.payload(), r.payloadSize())) {
      // Sampled at the picture's own centre, so the position follows the picture size.
      last = testing::meanChroma(*picture, picture->width / 2, picture->height / 2);
    }
  }
};

TEST_F(EndToEndTest, PanTiltMovesTheViewAndAPresetBringsItBack) {
  startDevice();
  ScriptedViewer viewer;
  streamingViewer(viewer);
  ChromaWatch watch{viewer, {}, {}};
  const auto home = watch.settle();
  // One step is 1/8 of the picture: 40 of 640 canvas pixels across, 30 of 480 down, which moves
  // the chroma by 12 levels.
  viewer.ptz(PTZ_SET_PRESET, 0);
  // The home position was stored just before as preset 0, which the failure messages call preset
  // 1. It has to be stored before the first move.
  viewer.ptz(PTZ_RIGHT, 2);
  // The minimum of 9 sits below the 12 levels of one step to allow for coding loss, and well above
  // the 3 levels accepted as standing still.
  ASSERT_TRUE(watch.waitFor(home, +1, 0, 9)) << "right: U " << watch.last.first << " from " << home.first;
  const auto right = watch.last;
  viewer.ptz(PTZ_DOWN, 2);
  ASSERT_TRUE(watch.waitFor(right, 0, +1, 9)) << "down: V " << watch.last.second << " from " << right.second;
  const auto downRight = watch.last;
  // Stores the down-right view before leaving it. Up and left then undo both moves, so the recall
  // below starts from near home and has a visible way to go.
  viewer.ptz(PTZ_SET_PRESET, 2);
  viewer.ptz(PTZ_UP, 2);
  viewer.ptz(PTZ_LEFT, 2);
  ASSERT_TRUE(watch.waitFor(downRight, -1, -1, 9)) << "up and left";
  viewer.ptz(PTZ_GOTO_PRESET, 2);
  // Measured from home, where the view now stands. The two checks that follow compare the result
  // with the chroma seen when the preset was stored.
  ASSERT_TRUE(watch.waitFor(home, +1, +1, 9)) << "preset 3";
  EXPECT_NEAR(watch.last.first, downRight.first, 3);
  EXPECT_NEAR(watch.last.second, downRight.second, 3);
  viewer.ptz(PTZ_GOTO_PRESET, 0);
  ASSERT_TRUE(watch.waitFor(downRight, -1, -1, 9)) << "preset 1";
  EXPECT_NEAR(watch.last.first, home.first, 3);
  EXPECT_NEAR(watch.last.second, home.second, 3);
  EXPECT_TRUE(sink_.contains("session 1: ptz right 2"));
  EXPECT_TRUE(sink_.contains("session 1: ptz goto-preset 2"));
}

TEST_F(EndToEndTest, StopEndsTheStreamAndStartResumesAtAKeyFrame) {
  startDevice();
  ScriptedViewer viewer;
  streamingViewer(viewer);
  // Proves that the stream ran before the stop. Without it, the silence checked below could come
  // from a stream that never started.
  ASSERT_FALSE(videoOf(collect(viewer, Millis(400))).empty());
  viewer.stopStream();
  collect(viewer, Millis(500));  // what was under way
  // Expects no packets of either kind, so audio must have stopped as well as video.
  EXPECT_TRUE(collect(viewer, Millis(600)).empty());
  EXPECT_TRUE(sink_.contains("session 1: stop"));
  // The session is still logged in, so the start command alone is enough, with no new login.
  sendCommand(viewer.session(), viewer.sessionKey().data(), CMD_START);
  const auto video = videoOf(collect(viewer, Millis(600)));
  ASSERT_FALSE(video.empty());
  // The pictures before the pause can't be built upon, so the first frame after the restart must
  // be a key frame.
  EXPECT_EQ(video.front().header().frameKind(), 0);
}

TEST_F(EndToEndTest, FourSessionsAtOnceAndNoFifth) {
  startDevice();
  std::vector<std::unique_ptr<ScriptedViewer>> viewers;
  for (int i = 0; i < 4; ++i) {
    viewers.push_back(std::make_unique<ScriptedViewer>());
    ASSERT_TRUE(viewers.back()->connect(kDid, kCode));
    ASSERT_TRUE(viewers.back()->login(kCode).accepted) << "viewer " << i;
    viewers.back()->startStream();
  }
  // The viewers are read one after another once all four are streaming. None has been read since
  // its start, so the first video packet found is still the one that opened its stream.
  for (auto& viewer : viewers) {
    const auto video = videoOf(collect(*viewer, Millis(300)));
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video.front().header().frameKind(), 0);
  }
  ScriptedViewer fifth;
  // Both outcomes are accepted: the connection may fail, or it may succeed and then stay without a
  // challenge. The log line below must appear either way.
  if (fifth.connect(kDid, kCode)) {
    const auto login = fifth.login(kCode, Millis(1500));
    EXPECT_FALSE(login.challenged);
  }
  EXPECT_TRUE(sink_.contains("session refused"));
}

TEST_F(EndToEndTest, FaultRefuseLogin) {
  startDevice([](DeviceSettings& s) { s.faults.refuseLogin = true; });
  ScriptedViewer viewer;
  ASSERT_TRUE(viewer.connect(kDid, kCode));
  // The code is the right one, so the refusal can come only from the fault.
  EXPECT_TRUE(viewer.login(kCode).refused);
}

TEST_F(EndToEndTest, FaultNoChallenge) {
  startDevice([](DeviceSettings& s) { s.faults.noChallenge = true; });
  ScriptedViewer viewer;
  ASSERT_TRUE(viewer.connect(kDid, kCode));
  // The shorter wait keeps the test quick, since the login has to run into its time-out. The
  // outcome must be neither accepted nor refused.
  const auto login = viewer.login(kCode, Millis(1000));
  EXPECT_FALSE(login.challenged);
  EXPECT_FALSE(login.accepted || login.refused);
}

// Where a session runs: the viewer tries a direct path first, and only a relay-only DID sends it
// through the server. Either way the session logs in and streams.
struct PathCase {
  const char* name;
  bool relayOnly;
  // The value expected in the mode byte of the session information.
  uint8_t mode;
};

// googletest finds this by its name and prints the case name in messages instead of the raw bytes
// of the struct.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class SessionPathTest : public EndToEndTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(SessionPathTest, RunsOnTheChosenPathAndStreams) {
  startDevice([](DeviceSettings& s) { s.relayOnly = GetParam().relayOnly; });
  ScriptedViewer viewer;
  streamingViewer(viewer);
  // Checks the stream before the path, so the session information below describes a session that
  // has carried media.
  EXPECT_FALSE(videoOf(collect(viewer, Millis(600))).empty());
  P2P_SessionInfo info{};
  ASSERT_EQ(P2P_Check(viewer.session(), &info), 0);
  EXPECT_EQ(info.bytes[P2P_INFO_OFFSET_MODE], GetParam().mode);
  // The port is stored high byte first: bytes 0x1F and 0x90 give 0x1F90, which is 8080.
  const uint16_t remotePort = static_cast<uint16_t>(info.bytes[P2P_INFO_OFFSET_REMOTE_PORT] << 8 |
                                                    info.bytes[P2P_INFO_OFFSET_REMOTE_PORT + 1]);
  if (GetParam().relayOnly) {
    EXPECT_EQ(remotePort, server_->port()) << "the relay is the server";
    EXPECT_TRUE(sink_.contains(kDid + ": registered, 320x240 at 25 fps, relay only"));
  } else {
    EXPECT_NE(remotePort, server_->port());
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, SessionPathTest,
                         ::testing::Values(PathCase{"direct", false, P2P_MODE_DIRECT},
                                           PathCase{"relay_only", true, P2P_MODE_RELAY}),
                         [](const auto& info) { return std::string(info.param.name); });

// A streaming viewer sends nothing after CMD_START_FINAL: the close must come from the device's
// clock, not from a control packet, and the viewer's reads then report the remote close.
TEST_F(EndToEndTest, FaultCloseAfterEndsAStreamingSessionOnTime) {
  constexpr double kCloseAfterS = 1.2;
  startDevice([](DeviceSettings& s) { s.faults.closeAfterS = kCloseAfterS; });
  ScriptedViewer viewer;
  // Taken before the viewer connects, hence before the device can start counting. The measured
  // time therefore includes connect and login and can't fall short of a correct close.
  const auto begun = std::chrono::steady_clock::now();
  streamingViewer(viewer);
  // The 4 s are only an upper limit: collect returns as soon as it sees the session end, which
  // makes the time taken next the moment of the close.
  const auto packets = collect(viewer, Millis(4000));
  const double endedAfterS = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  EXPECT_FALSE(videoOf(packets).empty()) << "the session streamed until the close";
  P2P_SessionInfo info{};
  EXPECT_EQ(P2P_Check(viewer.session(), &info), P2P_ERROR_SESSION_CLOSED_REMOTE);
  char byte = 0;
  int32_t size = 1;
  EXPECT_EQ(P2P_Read(viewer.session(), kControlChannel, &byte, &size, 100), P2P_ERROR_SESSION_CLOSED_REMOTE);
  EXPECT_GE(endedAfterS, kCloseAfterS);
  // Well inside the device's read time-out: a close that waited for the next read would be late.
  EXPECT_LT(endedAfterS, kCloseAfterS + 0.25);
  EXPECT_TRUE(sink_.contains("session 1: fault applied: close-after"));
}

TEST_F(EndToEndTest, FaultSilentAfterSendsNothingAndTheViewerFindsTheSessionLost) {
  startDevice([](DeviceSettings& s) { s.faults.silentAfterS = 0.6; });
  ScriptedViewer viewer;
  streamingViewer(viewer);
  collect(viewer, Millis(900));  // streaming, then silent
  EXPECT_TRUE(collect(viewer, Millis(700)).empty());
  P2P_SessionInfo info{};
  // The device went quiet without closing, so at this point the viewer still takes the session for
  // a live one.
  EXPECT_EQ(P2P_Check(viewer.session(), &info), 0) << "no goodbye";
  EXPECT_TRUE(sink_.contains("fault applied: silent"));

  // Not even the transport's keep-alives reach the viewer any more, so it finds the session lost.
  const auto silentSince = std::chrono::steady_clock::now();
  // Starts as a time-out so that the loop is entered. Any other result, data included, ends the
  // loop and must then be the lost-session code.
  int32_t result = P2P_ERROR_TIME_OUT;
  std::vector<char> buf(4096);
  while (result == P2P_ERROR_TIME_OUT &&
         std::chrono::steady_clock::now() - silentSince < std::chrono::seconds(13)) {
    // Set again for every read, because the call receives a pointer to it and may change it.
    int32_t size = static_cast<int32_t>(buf.size());
    result = P2P_Read(viewer.session(), kDataChannel, buf.data(), &size, 500);
  }
  EXPECT_EQ(result, P2P_ERROR_SESSION_CLOSED_TIMEOUT);
}

// A camera whose network vanished loses its sessions by the transport's time-out like any host, so
// silenced sessions free their slots: more episodes than the camera has slots must all be served.
TEST_F(EndToEndTest, FaultSilentSessionsEndByTimeOutAndFreeTheirSlots) {
  struct Episode {
    const char* name;
    const char* did;
    double silentAfterS;
    bool logsIn;  // the viewers log in and stream before the silence
  };
  // The first delay, 50 ms, strikes before a login; the second, 3 s, leaves time for all viewers
  // to log in and stream. Separate DIDs keep the two episodes apart on the shared server.
  const Episode episodes[] = {
      {"silent during the login", "VOXA-000002-DEVSIM", 0.05, false},
      {"silent while streaming", "VOXA-000003-DEVSIM", 3.0, true},
  };
  for (const Episode& e : episodes) {
    SCOPED_TRACE(e.name);
    sink_.clear();
    startDevice([&](DeviceSettings& s) { s.faults.silentAfterS = e.silentAfterS; }, e.did);
    // Every session starts, and so falls silent, after this moment.
    const auto firstConnect = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<ScriptedViewer>> viewers;
    for (int i = 0; i < kMaxSessionsPerDevice; ++i) {
      viewers.push_back(std::make_unique<ScriptedViewer>());
      if (e.logsIn) {
        streamingViewer(*viewers.back(), e.did);
      } else {
        ASSERT_TRUE(viewers.back()->connect(e.did, kCode));
      }
    }
    // All slots must be taken at the same moment. Otherwise the later connection would prove
    // nothing about slots being freed.
    ASSERT_TRUE(waitUntil([&] { return device_->activeSessions() == kMaxSessionsPerDevice; }, Millis(3000)));
    // The longest a session should last: its delay plus the transport's time-out. For the second
    // episode that is 3000 ms plus P2P_SESSION_LOST_MS, and the wait below adds 4 s of slack.
    const Millis silenceAndTimeOut(static_cast<int>(e.silentAfterS * 1000) + P2P_SESSION_LOST_MS);
    ASSERT_TRUE(waitUntil([&] { return device_->activeSessions() == 0; }, silenceAndTimeOut + Millis(4000)))
        << "the silenced sessions still hold " << device_->activeSessions() << " slots";
    EXPECT_GE(std::chrono::steady_clock::now() - firstConnect, Millis(P2P_SESSION_LOST_MS))
        << "a silenced session waits out the time-out";

    ScriptedViewer next;
    ASSERT_TRUE(next.connect(e.did, kCode));
    // The device numbers its sessions from 1, so after four filled slots the next one is logged as
    // "session 5: connected".
    const std::string nextSession = "session " + std::to_string(kMaxSessionsPerDevice + 1) + ": connected";
    EXPECT_TRUE(waitUntil([&] { return sink_.contains(nextSession); }, Millis(2000))) << nextSession;
    EXPECT_FALSE(sink_.contains("session refused"));
    // Adds the whole device log to the report when something has failed, as the bare assertions
    // say little about what the device did.
    if (::testing::Test::HasFailure()) {
      for (const auto& line : sink_.lines()) ADD_FAILURE() << line;
    }
    // The old device goes before the next round, because startDevice builds the new one before its
    // assignment would release the old.
    device_->stop();
    device_.reset();
  }
}

TEST_F(EndToEndTest, FaultOversizedControlPacket) {
  startDevice([](DeviceSettings& s) { s.faults.oversizedControl = true; });
  ScriptedViewer viewer;
  ASSERT_TRUE(viewer.connect(kDid, kCode));
  ASSERT_TRUE(viewer.login(kCode).accepted);
  const Received r = viewer.receive(kControlChannel, Millis(2000));
  EXPECT_EQ(r.status, ReceiveStatus::Oversized);
  // One byte more than the viewer's buffer holds, the smallest length that must be reported as
  // oversized.
  EXPECT_EQ(r.length, static_cast<uint32_t>(kControlBufferSize + 1));
}

TEST_F(EndToEndTest, FaultOversizedDataPacket) {
  startDevice([](DeviceSettings& s) { s.faults.oversizedData = true; });
  ScriptedViewer viewer;
  streamingViewer(viewer);
  const auto packets = collect(viewer, Millis(2000));
  ASSERT_FALSE(packets.empty());
  // The oversized packet is the last one, since collect stops there. Normal packets may come
  // before it.
  EXPECT_EQ(packets.back().status, ReceiveStatus::Oversized);
  EXPECT_EQ(packets.back().length, static_cast<uint32_t>(kDataBufferSize + 1));
}

TEST_F(EndToEndTest, FaultJunkBeforeLoginIsDroppedByTheViewer) {
  startDevice([](DeviceSettings& s) { s.faults.junkBeforeLogin = true; });
  ScriptedViewer viewer;
  ASSERT_TRUE(viewer.connect(kDid, kCode));
  // The test reads the junk itself, ahead of the login, to check each packet. Two arrive on the
  // control channel, in this order, and one on the data channel.
  const Received garbage = viewer.receive(kControlChannel, Millis(2000));
  ASSERT_EQ(garbage.status, ReceiveStatus::Packet);
  EXPECT_EQ(garbage.decryptResult, -1) << "unknown packet type";
  const Received bait = viewer.receive(kControlChannel, Millis(2000));
  ASSERT_EQ(bait.status, ReceiveStatus::Packet);
  EXPECT_EQ(bait.type, PKT_MESSAGE);
  EXPECT_EQ(bait.decryptResult, -2) << "protected under a key the viewer does not have";
  const Received media = viewer.receive(kDataChannel, Millis(2000));
  ASSERT_EQ(media.status, ReceiveStatus::Packet);
  EXPECT_EQ(media.decryptResult, -2);
  // The junk must not have disturbed the session: the challenge still follows and the login goes
  // through as usual.
  const auto login = viewer.login(kCode);
  EXPECT_TRUE(login.accepted);
  EXPECT_EQ(login.identity, "HZOR-JSR-DEVSIM");
}

// The video NAL unit types of the first key frame and of the first frame after it.
struct VideoLayoutCase {
  const char* name;
  std::function<void(DeviceSettings&)> fault;
  // H.264 NAL unit types in stream order: 7 and 8 are the parameter sets, 5 a key picture slice, 1
  // a non-key slice, 6 SEI and 9 the access unit delimiter.
  std::vector<uint8_t> keyTypes;
  std::vector<uint8_t> otherTypes;
  // True for the start code 00 00 01, false for 00 00 00 01.
  bool shortStartCodes;
};

void PrintTo(const VideoLayoutCase& c, std::ostream* os) { *os << c.name; }

class VideoLayoutFaultTest : public EndToEndTest, public ::testing::WithParamInterface<VideoLayoutCase> {};

TEST_P(VideoLayoutFaultTest, AccessUnitsHaveTheFaultLayoutAndStillDecode) {
  startDevice(GetParam().fault);
  ScriptedViewer viewer;
  streamingViewer(viewer);
  const auto video = videoOf(collect(viewer, Millis(600)));
  ASSERT_GE(video.size(), 2u);
  H264Decoder decoder;
  // Two frames cover both layouts: frame 0 is the opening key frame, and with a key interval of 25
  // frame 1 is a non-key one.
  for (size_t i = 0; i < 2; ++i) {
    const auto nals = splitNalUnits(video[i].payload(), video[i].payloadSize());
    std::vector<uint8_t> types;
    for (const auto& nal : nals) types.push_back(nal.type());
    EXPECT_EQ(types, i == 0 ? GetParam().keyTypes : GetParam().otherTypes);
    const uint8_t* p = video[i].payload();
    // The third byte tells the start codes apart: it is 1 in 00 00 01 and 0 in 00 00 00 01.
    EXPECT_EQ(p[2] == 1, GetParam().shortStartCodes) << "start code of frame " << i;
    const auto picture = decoder.decode(video[i].payload(), video[i].payloadSize());
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->width, 320);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, VideoLayoutFaultTest,
    ::testing::Values(VideoLayoutCase{"plain", {}, {7, 8, 5}, {1}, false},
                      VideoLayoutCase{"short_start_codes",
                                      [](DeviceSettings& s) { s.faults.shortStartCodes = true; },
                                      {7, 8, 5},
                                      {1},
                                      true},
                      VideoLayoutCase{"slices",
                                      [](DeviceSettings& s) { s.faults.slicesPerPicture = 3; },
                                      {7, 8, 5, 5, 5},
                                      {1, 1, 1},
                                      false},
                      VideoLayoutCase{"sei_aud",
                                      [](DeviceSettings& s) { s.faults.seiAndAud = true; },
                                      {9, 7, 8, 6, 5},
                                      {9, 6, 1},
                                      false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EndToEndTest, FaultNonKeyFramesOnlyAtFirst) {
  startDevice([](DeviceSettings& s) { s.faults.nonKeyOnlyS = 0.6; });
  ScriptedViewer viewer;
  streamingViewer(viewer);
  const auto video = videoOf(collect(viewer, Millis(1200)));
  ASSERT_GE(video.size(), 10u);
  // The list size stands for "no key frame found". It passes the first check below but is caught
  // by the second, before it is used as an index.
  size_t firstKey = video.size();
  for (size_t i = 0; i < video.size(); ++i) {
    if (video[i].header().frameKind() == 0) {
      firstKey = i;
      break;
    }
  }
  EXPECT_GE(firstKey, 3u) << "non-key frames first";
  ASSERT_LT(firstKey, video.size()) << "then a key frame";
  // The fault lasts 600 ms. Asking for 500 allows for frame spacing and for the first frame
  // arriving a little late.
  EXPECT_GE(video[firstKey].header().timestampMs() - video.front().header().timestampMs(), 500u);
}

TEST_F(EndToEndTest, FaultTimestampJumpsBackwards) {
  startDevice([](DeviceSettings& s) { s.faults.timestampJumpAtS = 0.5; });
  ScriptedViewer viewer;
  streamingViewer(viewer);
  const auto video = videoOf(collect(viewer, Millis(1000)));
  ASSERT_GE(video.size(), 5u);
  int jumps = 0;
  for (size_t i = 1; i < video.size(); ++i) {
    // Compares instead of subtracting, since an unsigned difference would wrap at the jump.
    // Exactly one step back is expected, so time must run forwards again afterwards.
    if (video[i].header().timestampMs() < video[i - 1].header().timestampMs()) ++jumps;
  }
  EXPECT_EQ(jumps, 1);
}

TEST_F(EndToEndTest, FaultResolutionChange) {
  startDevice([](DeviceSettings& s) {
    s.faults.resolutionChangeAtS = 0.5;
    s.faults.resolutionChangeTo = {160, 120};
  });
  ScriptedViewer viewer;
  streamingViewer(viewer);
  const auto video = videoOf(collect(viewer, Millis(1200)));
  // Exactly two entries: the picture changes size once and does not change back. The height is
  // covered by the log line alone.
  EXPECT_EQ(decodedWidths(video), (std::vector<int>{320, 160}));
  EXPECT_TRUE(sink_.contains("fault applied: resolution-change to 160x120"));
}

// The same change at the moment the caller asks for it, not before.
TEST_F(EndToEndTest, ResolutionChangeWhenAsked) {
  // Names the new size but no time, so the change waits for the explicit call below.
  startDevice([](DeviceSettings& s) { s.faults.resolutionChangeTo = {160, 120}; });
  ScriptedViewer viewer;
  streamingViewer(viewer);
  auto video = videoOf(collect(viewer, Millis(600)));
  EXPECT_FALSE(sink_.contains("fault applied: resolution-change")) << "nothing asked yet";
  device_->changeResolutionNow();
  const auto after = videoOf(collect(viewer, Millis(600)));
  // Both captures are joined and go through one decoder, because the second may begin with a frame
  // that depends on the first.
  video.insert(video.end(), after.begin(), after.end());
  EXPECT_EQ(decodedWidths(video), (std::vector<int>{320, 160}));
}

TEST_F(EndToEndTest, SlowViewerLosesWholeFramesAndResumesAtKeyFrames) {
  startDevice([](DeviceSettings& s) {
    s.size = {640, 480};             // key frames of about 10 KB
    s.backlogLimitBytes = 4 * 1024;  // below one key frame
    s.keyInterval = 250;             // key frames only when a session asks for one
  });
  // The path to the viewer carries 0.5 Mbit/s: a key frame stays unacknowledged for a few frames.
  p2p::testing::Impairment narrow;
  // 0.5 Mbit/s is 62,500 bytes a second, so a key frame of 10 KB needs about 160 ms, or four frame
  // times at 25 fps.
  narrow.rateMbps = 0.5;
  narrow.queueMs = 500;
  p2p::testing::ImpairmentProxy proxy(
      p2p::net::Address{p2p::net::kLoopback, p2p::testing::TestServer::listenerPort(device_->listener())}, {},
      narrow);
  // Must come after the device has started, as its listener port is needed, and before the viewer
  // connects, so that the session runs through the proxy.
  ASSERT_TRUE(server_->routeDeviceThrough(device_->listener(), proxy.port()));
  ScriptedViewer viewer;
  streamingViewer(viewer);
  const auto video = videoOf(collect(viewer, Millis(2500)));
  ASSERT_GE(video.size(), 3u);
  EXPECT_EQ(video.front().header().frameKind(), 0);
  // Every packet arrived whole (it decrypted), and after every gap the stream starts again at a key frame.
  int gaps = 0;
  for (size_t i = 1; i < video.size(); ++i) {
    const uint32_t gap = video[i].header().timestampMs() - video[i - 1].header().timestampMs();
    // Frames are 40 ms apart, so a single dropped one leaves 80 ms. The limit of 60 lies between
    // the two.
    if (gap > 60) {
      ++gaps;
      EXPECT_EQ(video[i].header().frameKind(), 0) << "frame " << i << " after a gap of " << gap << " ms";
    }
  }
  // Without at least one gap the loop above would have checked nothing about resuming.
  EXPECT_GE(gaps, 1);
  EXPECT_TRUE(sink_.contains("viewer is behind: dropping frames"));
}

TEST_F(EndToEndTest, LoopsAnH264FileFromAKeyFrame) {
  const auto path =
      std::filesystem::temp_directory_path() / ("devicesim_loop_" + std::to_string(getpid()) + ".h264");
  // Needs ffmpeg with libx264 on the path. No B-frames means pictures are stored in display order,
  // and a group length of 4 puts key frames at pictures 0, 4 and 8 at the latest.
  const std::string command =
      "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 10 "
      "-c:v libx264 -bf 0 -g 4 -f h264 '" +
      path.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  startDevice([&](DeviceSettings& s) { s.h264File = path.string(); });
  ScriptedViewer viewer;
  streamingViewer(viewer);
  const auto video = videoOf(collect(viewer, Millis(1000)));
  // Removed before the assertions, so a failing one does not leave the file behind.
  std::filesystem::remove(path);
  // One second at 25 fps gives about 25 frames. Twelve is more than the file holds, so the loop
  // must have wrapped.
  ASSERT_GE(video.size(), 12u) << "more than one round of the 10-picture file";
  EXPECT_EQ(video.front().header().frameKind(), 0);
  H264Decoder decoder;
  for (const auto& p : video) {
    const auto picture = decoder.decode(p.payload(), p.payloadSize());
    ASSERT_TRUE(picture.has_value());
    // The file's width, not the 320 of the default settings, shows that the pictures come from the
    // file.
    EXPECT_EQ(picture->width, 176);
  }
}

TEST_F(EndToEndTest, PcmAudio) {
  startDevice([](DeviceSettings& s) { s.audio = AudioCoding::Pcm; });
  ScriptedViewer viewer;
  streamingViewer(viewer);
  int frames = 0;
  for (const auto& p : collect(viewer, Millis(500))) {
    if (p.type != PKT_AUDIO) continue;
    ++frames;
    EXPECT_EQ(p.header().codecId(), CODEC_PCM);
    // PCM packets have one exact size, while the ADPCM test accepts any non-empty multiple of 160.
    EXPECT_EQ(p.payloadSize(), 640u);
  }
  EXPECT_GE(frames, 5);
}

}  // namespace
}  // namespace voxa::devicesim
