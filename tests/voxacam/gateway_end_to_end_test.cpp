// voxacam against a real RTSP camera (GStreamer's RTSP server on loopback, digest authentication)
// through the real transport and rendezvous server, seen by a viewer that logs in, decodes the
// pictures and the sound; then the source's faults, each ending in a comeback within the session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "device/adpcm.h"
#include "h264_decode.h"
#include "p2p/testing/child_process.h"
#include "p2p/testing/test_server.h"
#include "protocol/commands.h"
#include "rtsp_server_process.h"
#include "scripted_viewer.h"

namespace {

using voxa::devicesim::testing::H264Decoder;
using voxa::devicesim::testing::Millis;
using voxa::devicesim::testing::ScriptedViewer;
using voxa::testing::RtspServerOptions;
using voxa::testing::RtspServerProcess;
using Clock = std::chrono::steady_clock;
namespace protocol = voxa::protocol;

const std::string kDid = "VOXA-000007-GATEWAY";
const std::string kCode = "g4teway-c0de";
const std::string kUser = "alice";
// The characters @, : and / have a meaning of their own inside a URL, so this password fails to
// log in if it is pasted into one without encoding. In the credentials file it also puts a second
// colon on the line.
const std::string kPassword = "p@ss:w/rd";

// The program's event lines, read as they come.
class Gateway {
 public:
  // The secret, the code and the credentials are passed as file paths, which keeps their values
  // off the command line. `extra` is glued to the end of the camera's description, so it has to
  // bring its own leading comma.
  Gateway(const p2p::testing::TestServer& server, const std::string& folder, const std::string& source,
          const std::string& extra = "")
      : process_({VOXACAM_EXECUTABLE, "--init-string", server.initString(), "--camera",
                  "did=" + kDid + ",secret-file=" + server.secretsFile() + ",code-file=" + folder +
                      "/code,source=" + source + ",credentials-file=" + folder + "/credentials" + extra}) {}
  ~Gateway() { process_.signalAndWait(SIGTERM, 5000); }

  // Reads what the program printed until `text` comes or `ms` pass.
  bool waitFor(const std::string& text, int ms) {
    const auto deadline = Clock::now() + Millis(ms);
    // The search covers everything kept since the start, so a text that was printed before the
    // call is found at once. To wait for a repeated event, use waitForCount.
    while (output_.find(text) == std::string::npos) {
      const int left = static_cast<int>(std::chrono::duration_cast<Millis>(deadline - Clock::now()).count());
      if (left <= 0) return false;
      // A read that brings no line does not end the wait; the loop goes on until the deadline.
      if (auto line = process_.readLine(std::min(left, 200))) output_ += *line + "\n";
    }
    return true;
  }
  bool waitForCount(const std::string& text, int count, int ms) {
    const auto deadline = Clock::now() + Millis(ms);
    // The parameter hides the method of the same name, hence this->. The method also takes in
    // lines that are already waiting before it counts.
    while (this->count(text) < count) {
      if (Clock::now() >= deadline) return false;
      if (auto line = process_.readLine(200)) output_ += *line + "\n";
    }
    return true;
  }
  // Takes in the lines that are ready, without waiting, and returns a reference to the kept text,
  // which later reads on this object go on extending.
  const std::string& output() {
    while (auto line = process_.readLine(0)) output_ += *line + "\n";
    return output_;
  }
  int count(const std::string& text) {
    output();
    int n = 0;
    // Moving on by one character counts overlapping matches too.
    for (size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) ++n;
    return n;
  }
  bool running() { return process_.running(); }

 private:
  p2p::testing::ChildProcess process_;
  std::string output_;
};

// What a viewer saw over a stretch of its session.
struct Seen {
  int pictures = 0;
  int soundBlocks = 0;
  int width = 0;
  int height = 0;
  // Taken once the picture is decoded, so it includes the decoding time; empty when no picture
  // could be decoded.
  std::optional<Clock::time_point> firstPicture;
  std::vector<int16_t> sound;
  bool ended = false;
};

// Gives each test its own rendezvous server, folder and transport initialisation. A test starts
// its camera and Gateway first and then calls watch(); streamFor() needs the viewer that watch()
// makes. Camera and Gateway are locals of the test, so they are gone before TearDown runs.
class GatewayEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RtspServerProcess::available()) GTEST_SKIP() << "GStreamer's RTSP server is not installed";
    // The process id keeps test programs that run at the same time out of each other's folders.
    folder_ = std::filesystem::temp_directory_path() / ("voxacam_e2e_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    std::ofstream(folder_ / "code") << kCode << "\n";
    std::ofstream(folder_ / "credentials") << kUser << ":" << kPassword << "\n";
    server_.addDevice(kDid);
    ASSERT_EQ(P2P_Initialize(server_.initString().c_str()), 0);
  }
  void TearDown() override {
    // The viewer goes first, while the transport under its session is still initialised.
    viewer_.reset();
    P2P_DeInitialize();
    std::filesystem::remove_all(folder_);
  }

  static RtspServerOptions camera(int width = 320, int height = 240, const std::string& audio = "none") {
    RtspServerOptions options;
    options.width = width;
    options.height = height;
    options.fps = 15;
    // With 15 frames a second this asks for a key frame each second, which bounds how long a
    // viewer that joins midway waits for its first decodable picture.
    options.keyint = 15;
    options.bitrateKbps = 300;
    options.audio = audio;
    options.user = kUser;
    options.password = kPassword;
    return options;
  }

  void watch() {
    viewer_ = std::make_unique<ScriptedViewer>();
    ASSERT_TRUE(viewer_->connect(kDid, kCode));
    const auto login = viewer_->login(kCode);
    ASSERT_TRUE(login.accepted);
    EXPECT_EQ(login.identity, "VOXACAM");
    viewer_->startStream();
  }

  // Reads the session for `ms`, decoding every picture and sound block.
  Seen streamFor(int ms, bool stopAtFirstPicture = false) {
    // One receive waits up to 200 ms, so the call may run past `ms` by about that much. Packets
    // that fail to decrypt are skipped and count neither as pictures nor as sound.
    Seen seen;
    const auto deadline = Clock::now() + Millis(ms);
    while (Clock::now() < deadline) {
      const auto packet = viewer_->receive(protocol::kDataChannel, Millis(200));
      if (packet.status == protocol::ReceiveStatus::SessionEnded) {
        seen.ended = true;
        break;
      }
      if (packet.status != protocol::ReceiveStatus::Packet || packet.decryptResult != 0) continue;
      if (packet.type == protocol::PKT_AUDIO) {
        ++seen.soundBlocks;
        // A fresh state for each packet: a block must decode without the one before it, so a lost
        // block cannot distort the next.
        voxa::device::AdpcmState state;
        for (size_t i = 0; i < packet.payloadSize(); ++i) {
          const uint8_t byte = packet.payload()[i];
          // The high four bits are the earlier sample. At 8 kHz and 25 blocks a second a block
          // holds 320 samples, which is 160 bytes.
          seen.sound.push_back(voxa::device::decodeAdpcmCode(state, byte >> 4));
          seen.sound.push_back(voxa::device::decodeAdpcmCode(state, byte & 15));
        }
        continue;
      }
      if (packet.type != protocol::PKT_VIDEO) continue;
      // The decoder belongs to the fixture and keeps its reference pictures between calls, so a
      // later stretch can begin between two key frames. It also has to follow a change of picture
      // size.
      if (auto picture = decoder_.decode(packet.payload(), packet.payloadSize())) {
        ++seen.pictures;
        seen.width = picture->width;
        seen.height = picture->height;
        if (!seen.firstPicture) seen.firstPicture = Clock::now();
        if (stopAtFirstPicture) break;
      }
    }
    return seen;
  }

  std::string folder() const { return folder_.string(); }

  p2p::testing::TestServer server_;
  std::filesystem::path folder_;
  std::unique_ptr<ScriptedViewer> viewer_;
  H264Decoder decoder_;
};

// The tone's frequency by its rising zero crossings (8 kHz samples).
double toneHz(const std::vector<int16_t>& samples) {
  int crossings = 0;
  // Counting only the rising crossings gives one for each period of the tone.
  for (size_t i = 1; i < samples.size(); ++i) crossings += samples[i - 1] < 0 && samples[i] >= 0;
  // For example, 220 crossings in 4000 samples, half a second, give 220 * 8000 / 4000 = 440 Hz. No
  // samples give 0 instead of a division by zero.
  return samples.empty() ? 0 : crossings * 8000.0 / static_cast<double>(samples.size());
}

TEST_F(GatewayEndToEnd, ServesTheCamerasPicturesAndSoundWithoutSayingItsPassword) {
  RtspServerOptions options = camera(320, 240, "aac");
  options.toneHz = 440;
  RtspServerProcess rtsp(options);
  ASSERT_TRUE(rtsp.running()) << rtsp.log();
  Gateway gateway(server_, folder(), rtsp.url());
  ASSERT_TRUE(gateway.waitFor("source open", 15000)) << gateway.output();
  watch();
  const Seen seen = streamFor(4000);
  // 15 fps for 4 s from the first key frame (at most 1 s in); room for a loaded sanitizer build.
  EXPECT_GE(seen.pictures, 25);
  EXPECT_EQ(seen.width, 320);
  EXPECT_EQ(seen.height, 240);
  EXPECT_GE(seen.soundBlocks, 40);  // 25 blocks a second
  EXPECT_NEAR(toneHz(seen.sound), 440, 25);
  // Two orders are sent, and the count further down expects a single message for both.
  viewer_->ptz(protocol::PTZ_UP, 1);
  viewer_->ptz(protocol::PTZ_DOWN, 1);
  EXPECT_TRUE(gateway.waitFor("cannot move", 3000));
  const std::string& output = gateway.output();
  EXPECT_NE(output.find("H.264 passed through, sound aac"), std::string::npos) << output;
  EXPECT_EQ(gateway.count("cannot move"), 1) << output;
  // Looking for the first four characters also catches a password that is printed only in part.
  EXPECT_EQ(output.find("p@ss"), std::string::npos) << output;
  EXPECT_EQ(output.find(kCode), std::string::npos) << output;
}

TEST_F(GatewayEndToEnd, WrongCredentialsAreSaidOnceAndNotTriedAgainAtOnce) {
  RtspServerOptions options = camera();
  // Only the camera gets the other password; the credentials file still holds kPassword, so the
  // login is refused.
  options.password = "another";
  RtspServerProcess rtsp(options);
  ASSERT_TRUE(rtsp.running()) << rtsp.log();
  Gateway gateway(server_, folder(), rtsp.url());
  ASSERT_TRUE(gateway.waitFor("opening it again in 30 s", 15000)) << gateway.output();
  EXPECT_NE(gateway.output().find("refused user alice"), std::string::npos) << gateway.output();
  // A second refusal would announce the longer wait, so five seconds without that line show that
  // the program is holding back. This wait is meant to run its full time.
  EXPECT_FALSE(gateway.waitFor("opening it again in 60 s", 5000));
  EXPECT_TRUE(gateway.running());
}

// A fault of the source while a viewer watches; each ends with pictures in the same session.
struct FaultCase {
  const char* name;
  // Does the fault to the camera; returns when the camera is back (its new URL's server kept in
  // `camera`).
  void (*apply)(std::unique_ptr<RtspServerProcess>& camera, Gateway& gateway);
  // The picture width once the stream is back. Where it is not 320, the new format has to reach a
  // viewer that stayed logged in.
  int expectWidth;
};

// A paused server keeps its connections open, so the program can notice only that data has stopped
// coming. The camera resumes after the stall has been reported.
void stall(std::unique_ptr<RtspServerProcess>& camera, Gateway& gateway) {
  ASSERT_TRUE(camera->pause());
  EXPECT_TRUE(gateway.waitFor("stalled", 12000)) << gateway.output();
  camera->resume();
}

std::unique_ptr<RtspServerProcess> restartAs(std::unique_ptr<RtspServerProcess>& camera,
                                             RtspServerOptions options) {
  // The port has to be read before the reset, which destroys the old server and frees the port for
  // the new one. Until the caller assigns the result, `camera` is null.
  options.port = camera->port();
  camera.reset();
  auto next = std::make_unique<RtspServerProcess>(options);
  EXPECT_TRUE(next->running()) << next->log();
  return next;
}

void reboot(std::unique_ptr<RtspServerProcess>& camera, Gateway& gateway) {
  const RtspServerOptions options = camera->options();
  camera->stop();
  // The program may see the connection close or just go silent, and either will do. The second
  // wait can be short because the first has been collecting output for up to 8 s.
  EXPECT_TRUE(gateway.waitFor("source ended", 8000) || gateway.waitFor("stalled", 1000)) << gateway.output();
  // Leaves the port without a server for two more seconds, whereas otherSize starts the next one
  // at once.
  std::this_thread::sleep_for(Millis(2000));
  camera = restartAs(camera, options);
}

void otherSize(std::unique_ptr<RtspServerProcess>& camera, Gateway& gateway) {
  RtspServerOptions options = camera->options();
  options.width = 480;
  options.height = 270;
  camera->stop();
  EXPECT_TRUE(gateway.waitFor("source ended", 8000) || gateway.waitFor("stalled", 1000)) << gateway.output();
  camera = restartAs(camera, options);
}

void soundOnlyFirst(std::unique_ptr<RtspServerProcess>& camera, Gateway& gateway) {
  RtspServerOptions options = camera->options();
  // Copied before the changes below, so the last restart brings back the first picture settings
  // and sound choice.
  const RtspServerOptions withVideo = options;
  options.video = "none";
  options.audio = "pcmu";
  camera->stop();
  camera = restartAs(camera, options);
  EXPECT_TRUE(gateway.waitFor("holds no video", 12000)) << gateway.output();
  camera = restartAs(camera, withVideo);
}

class GatewayFaults : public GatewayEndToEnd, public ::testing::WithParamInterface<FaultCase> {};

// watch() is called once, before the fault, and the same viewer has to receive the pictures
// afterwards; a new login would hide a lost session.
TEST_P(GatewayFaults, TheStreamComesBackInTheSameSession) {
  auto camera = std::make_unique<RtspServerProcess>(GatewayEndToEnd::camera());
  ASSERT_TRUE(camera->running()) << camera->log();
  Gateway gateway(server_, folder(), camera->url());
  ASSERT_TRUE(gateway.waitFor("source open", 15000)) << gateway.output();
  watch();
  ASSERT_GE(streamFor(1500).pictures, 10);
  GetParam().apply(camera, gateway);
  // Taken after the fault function returns, so the start of a replacement server is not part of
  // the measured time.
  const auto back = Clock::now();
  // Pictures still on their way from before the fault do not count.
  ASSERT_TRUE(gateway.waitFor("source open", 100) && gateway.waitForCount("source open", 2, 25000))
      << gateway.output();
  const Seen after = streamFor(10000, true);
  ASSERT_TRUE(after.firstPicture) << gateway.output();
  EXPECT_FALSE(after.ended);
  const double seconds = std::chrono::duration<double>(*after.firstPicture - back).count();
  const Seen more = streamFor(1500);
  EXPECT_GE(more.pictures, 8) << gateway.output();
  // Checked on the second stretch, well after the first new picture.
  EXPECT_EQ(more.width, GetParam().expectWidth);
  std::printf("[ figure ] %s: %d openings of the source, first picture %.1f s after the camera was back\n",
              GetParam().name, gateway.count("source open"), seconds);
  EXPECT_LT(seconds, 15.0) << gateway.output();
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Faults, GatewayFaults,
                         ::testing::Values(FaultCase{"stalled", stall, 320},
                                           FaultCase{"rebooted", reboot, 320},
                                           FaultCase{"another_size", otherSize, 480},
                                           FaultCase{"sound_only_on_return", soundOnlyFirst, 320}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GatewayEndToEnd, ACameraDownAtStartIsServedOnceItComesUp) {
  uint16_t port = 0;
  {
    // Leaving this block destroys the probe, which stops its server and frees the port. The number
    // is then used for the gateway's URL and, later, for the real camera.
    RtspServerProcess probe(camera());  // a free port, then nothing listens there
    ASSERT_TRUE(probe.running());
    port = probe.port();
  }
  Gateway gateway(server_, folder(), "rtsp://127.0.0.1:" + std::to_string(port) + "/cam");
  // The device registers although its source cannot be opened, so the viewer can log in and wait
  // before there is a camera.
  ASSERT_TRUE(gateway.waitFor("registered", 10000)) << gateway.output();
  watch();
  ASSERT_TRUE(gateway.waitFor("connection refused", 10000)) << gateway.output();
  std::this_thread::sleep_for(Millis(2000));
  RtspServerOptions options = camera();
  options.port = port;
  RtspServerProcess rtsp(options);
  ASSERT_TRUE(rtsp.running()) << rtsp.log();
  // The server's constructor returns once it is ready, so the figure leaves out its start-up.
  const auto up = Clock::now();
  // Leaves room for the program's pause between tries; the call returns at the first picture.
  const Seen seen = streamFor(40000, true);
  ASSERT_TRUE(seen.firstPicture) << gateway.output();
  std::printf("[ figure ] down at start: first picture %.1f s after the camera came up\n",
              std::chrono::duration<double>(*seen.firstPicture - up).count());
}

}  // namespace
