// The gateway's pure parts: when a source is tried again, the stamps taken from the source's clock,
// how a camera is described (and what is refused), and the address FFmpeg is given.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "voxacam/gateway_config.h"
#include "voxacam/media_input.h"
#include "voxacam/reconnect_policy.h"
#include "voxacam/source_clock.h"

namespace voxa::voxacam {
namespace {

TEST(ReconnectPolicyTest, DelaysDoubleToTheirCapsAndAWorkingSourceStartsOver) {
  ReconnectPolicy policy;
  std::vector<int64_t> delays;
  for (int i = 0; i < 7; ++i) delays.push_back(policy.failed(SourceFailure::kStalled, i * 100));
  EXPECT_EQ(delays, (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
  // Pictures for a moment do not count as working again; for 10 s they do.
  policy.delivered(10'000);
  EXPECT_EQ(policy.failed(SourceFailure::kEnded, 12'000), 30000);
  policy.delivered(20'000);
  EXPECT_EQ(policy.failed(SourceFailure::kEnded, 30'000), 1000);
}

TEST(ReconnectPolicyTest, RefusedCredentialsWaitLongerAndAFormatChangeNotAtAll) {
  ReconnectPolicy policy;
  EXPECT_EQ(policy.failed(SourceFailure::kUnauthorized, 0), 30000);
  EXPECT_EQ(policy.failed(SourceFailure::kUnauthorized, 0), 60000);
  EXPECT_EQ(policy.failed(SourceFailure::kOpenFailed, 0), 1000);  // its own count
  EXPECT_EQ(policy.failed(SourceFailure::kFormatChanged, 0), 0);
  for (int i = 0; i < 10; ++i) policy.failed(SourceFailure::kUnauthorized, 0);
  EXPECT_EQ(policy.failed(SourceFailure::kUnauthorized, 0), ReconnectPolicy::kMaxAuthDelayMs);
}

TEST(SourceClockTest, FollowsTheSourceAndStartsOverWhereTheDeviceClockIs) {
  SourceClock clock;
  EXPECT_EQ(clock.stamp(90'000'000, 5000), 5000u);  // the origin
  EXPECT_EQ(clock.stamp(90'040'000, 5010), 5040u);  // 40 ms later by the source
  EXPECT_EQ(clock.stamp(90'020'000, 5020), 5020u);  // B-frame order: still after the origin
  EXPECT_EQ(clock.stamp(std::nullopt, 5030), 5030u);
  EXPECT_EQ(clock.stamp(89'000'000, 5100), 5100u);  // jump backwards: new origin
  EXPECT_EQ(clock.stamp(89'040'000, 5110), 5140u);
  EXPECT_EQ(clock.stamp(999'000'000, 5200), 5200u);  // far ahead of the device: new origin
  clock.restart();
  EXPECT_EQ(clock.stamp(0, 9000), 9000u);  // a new opening continues on the device's clock
  EXPECT_EQ(clock.stamp(1'000'000, 9500), 10000u);
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("voxacam_config_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    write("code", "c0de\n");
    write("cred", "alice:p@ss:w/rd\n");
    write("secret", std::string(64, 'a') + "\n");
    write("clip.mp4", "x");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name) << content;
    return path(name);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string base() const {
    return "did=VOXA-000001-GATE,secret-file=" + path("secret") + ",code-file=" + path("code");
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigTest, CameraLineReadsItsSourceAndCredentialsFromFiles) {
  const auto camera = parseCameraLine(
      base() + ",source=rtsp://192.0.2.7:554/live/ch0,credentials-file=" + path("cred") + ",transport=udp",
      nullptr);
  ASSERT_TRUE(camera.value) << camera.error;
  EXPECT_EQ(camera.value->kind, SourceKind::kRtsp);
  EXPECT_EQ(camera.value->transport, RtspTransport::kUdp);
  EXPECT_EQ(camera.value->user, "alice");
  EXPECT_EQ(camera.value->password, "p@ss:w/rd");  // only the first colon separates
  EXPECT_EQ(camera.value->securityCode, "c0de");
  EXPECT_EQ(camera.value->secret[0], 0xAA);
  EXPECT_EQ(camera.value->identity, "VOXACAM");  // viewers offer no pan/tilt for it
  // Reserved characters of the password are percent-encoded in the address FFmpeg gets.
  EXPECT_EQ(inputAddress(*camera.value), "rtsp://alice:p%40ss%3Aw%2Frd@192.0.2.7:554/live/ch0");

  const auto webcam = parseCameraLine(base() + ",source=/dev/video3", nullptr);
  ASSERT_TRUE(webcam.value) << webcam.error;
  EXPECT_EQ(webcam.value->kind, SourceKind::kV4l2);
  const auto file = parseCameraLine(base() + ",source=" + path("clip.mp4"), nullptr);
  ASSERT_TRUE(file.value) << file.error;
  EXPECT_EQ(inputAddress(*file.value), "file:" + path("clip.mp4"));  // never taken for a protocol
}

TEST_F(ConfigTest, UnsafeOrIncompleteCamerasAreRefusedWithTheReason) {
  write("nocolon", "alice\n");
  const std::pair<std::string, std::string> cases[] = {
      {base() + ",source=rtsp://alice:pw@192.0.2.7/live", "credentials-file"},
      {base() + ",source=rtsp://192.0.2.7/a b", "spaces"},
      {base() + ",source=concat:" + path("clip.mp4"), "expects rtsp://"},
      {base() + ",source=http://192.0.2.7/x", "expects rtsp://"},
      {base() + ",source=/nonexistent/clip.mp4", "cannot read"},
      {base() + ",source=rtsp:///live", "no host"},
      {base(), "source= is required"},
      {base() + ",source=rtsp://h/x,credentials-file=" + path("nocolon"), "user:password"},
      {base() + ",source=" + path("clip.mp4") + ",credentials-file=" + path("cred"), "for RTSP"},
      {base() + ",source=rtsp://h/x,transport=sctp", "tcp or udp"},
      {"did=VOXA-1,code-file=" + path("code") + ",source=rtsp://h/x", "secret"},
  };
  for (const auto& [line, message] : cases) {
    const auto camera = parseCameraLine(line, nullptr);
    EXPECT_FALSE(camera.value) << line;
    EXPECT_NE(camera.error.find(message), std::string::npos) << line << ": " << camera.error;
  }
}

TEST_F(ConfigTest, ConfigurationFileServesEverySectionAndCheckPrintsNoSecret) {
  write("init", "INITSTRING\n");
  const std::string file =
      write("voxacam.conf", "# two cameras\ninit-string-file = " + path("init") +
                                "\n[camera front door]\ndid = VOXA-000001-GATE\n"
                                "secret-file = " +
                                path("secret") + "\ncode-file = " + path("code") +
                                "\nsource = rtsp://192.0.2.7/live\ncredentials-file = " + path("cred") +
                                "\n\n[camera yard]\ndid = VOXA-000002-GATE\n"
                                "secret-file = " +
                                path("secret") + "\ncode-file = " + path("code") +
                                "\nsource = " + path("clip.mp4") + "  # looped\n");
  const CommandLine line = parseCommandLine({"--config", file, "--check"}, nullptr);
  ASSERT_TRUE(line.config.value) << line.config.error;
  EXPECT_TRUE(line.check);
  const GatewayConfig& config = *line.config.value;
  EXPECT_EQ(config.initString, "INITSTRING");
  ASSERT_EQ(config.cameras.size(), 2u);
  EXPECT_EQ(config.cameras[0].name, "front door");
  EXPECT_EQ(config.cameras[1].kind, SourceKind::kFile);
  const std::string described = describe(config);
  for (const char* expected : {"[camera front door]", "VOXA-000002-GATE", "user alice", "looped"})
    EXPECT_NE(described.find(expected), std::string::npos) << expected << " in\n" << described;
  for (const char* secret : {"p@ss", "c0de", "aaaa"})
    EXPECT_EQ(described.find(secret), std::string::npos) << secret << " in\n" << described;
}

TEST_F(ConfigTest, ConfigurationFileMistakesNameTheLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"[cam x]\n", ":1: expects a section [camera NAME]"},
      {"did = VOXA-1\n", ":1: unknown setting 'did'"},
      {"[camera a]\nsource\n", ":2: expects key = value"},
      {"[camera a]\nframes = 3\n", ":2: unknown setting 'frames'"},
  };
  for (const auto& [content, message] : cases) {
    const auto config = parseConfigFile(write("bad.conf", content), nullptr);
    EXPECT_FALSE(config.value) << content;
    EXPECT_NE(config.error.find(message), std::string::npos) << content << ": " << config.error;
  }
  const std::string twice = base() + ",source=" + path("clip.mp4");
  const CommandLine line =
      parseCommandLine({"--init-string", "X", "--camera", twice, "--camera", twice}, nullptr);
  EXPECT_NE(line.config.error.find("served twice"), std::string::npos) << line.config.error;
}

}  // namespace
}  // namespace voxa::voxacam
