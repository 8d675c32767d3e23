// Settings of devicesim: every documented setting parses, malformed ones are refused by name.
#include "devicesim/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace voxa::devicesim {
namespace {

const std::string kSecret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("devicesim_settings_" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
    codeFile_ = (dir_ / "code").string();
    std::ofstream(codeFile_) << "pa55word\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string base() const { return "did=VOXA-000001-AAAAA,secret=" + kSecret + ",code-file=" + codeFile_; }

  std::filesystem::path dir_;
  std::string codeFile_;
};

TEST_F(SettingsTest, ParsesAFullDevice) {
  const auto parsed = parseDeviceSpec(
      base() +
          ",identity=QDKN-1,size=1280x720,fps=30,keyint=60,audio=pcm,tone=1000,backlog-kib=64,port=4000,"
          "refuse-login,no-challenge,close-after=2.5,silent-after=3,oversized-control,oversized-data,"
          "junk-before-login,short-start-codes,slices=3,sei-aud,non-key-for=1,timestamp-jump-at=4,"
          "resolution-change-at=5:320x180,relay-only,delay-ms=250,max-kbps=2000,fixed-rate",
      nullptr);
  ASSERT_TRUE(parsed.value) << parsed.error;
  const DeviceSettings& d = *parsed.value;
  EXPECT_EQ(d.did, "VOXA-000001-AAAAA");
  EXPECT_EQ(d.secret[1], 0x11);
  EXPECT_EQ(d.securityCode, "pa55word");
  EXPECT_EQ(d.identity, "QDKN-1");
  EXPECT_EQ(d.size, (Resolution{1280, 720}));
  EXPECT_EQ(d.fps, 30);
  EXPECT_EQ(d.keyInterval, 60);
  EXPECT_EQ(d.audio, AudioCoding::Pcm);
  EXPECT_EQ(d.toneHz, 1000);
  EXPECT_EQ(d.backlogLimitBytes, 64u * 1024);
  EXPECT_EQ(d.delayLimitMs, 250u);
  EXPECT_EQ(d.maxBitrate, 2'000'000u);
  EXPECT_TRUE(d.fixedRate);
  EXPECT_EQ(d.localPort, 4000);
  EXPECT_TRUE(d.relayOnly);
  const FaultSettings& f = d.faults;
  EXPECT_TRUE(f.refuseLogin && f.noChallenge && f.oversizedControl && f.oversizedData && f.junkBeforeLogin &&
              f.shortStartCodes && f.seiAndAud);
  EXPECT_DOUBLE_EQ(f.closeAfterS, 2.5);
  EXPECT_DOUBLE_EQ(f.silentAfterS, 3);
  EXPECT_EQ(f.slicesPerPicture, 3);
  EXPECT_DOUBLE_EQ(f.nonKeyOnlyS, 1);
  EXPECT_DOUBLE_EQ(f.timestampJumpAtS, 4);
  EXPECT_DOUBLE_EQ(f.resolutionChangeAtS, 5);
  EXPECT_EQ(f.resolutionChangeTo, (Resolution{320, 180}));
  EXPECT_EQ(f.describe().find("pa55word"), std::string::npos);
}

TEST_F(SettingsTest, DefaultsArePanTiltCapableAndModest) {
  const auto parsed = parseDeviceSpec(base() + ",resolution-change-at=1", nullptr);
  ASSERT_TRUE(parsed.value) << parsed.error;
  EXPECT_EQ(parsed.value->identity.substr(0, 8), "HZOR-JSR");
  EXPECT_EQ(parsed.value->size, (Resolution{640, 360}));
  EXPECT_EQ(parsed.value->faults.resolutionChangeTo, (Resolution{320, 180}));
  EXPECT_EQ(parsed.value->audio, AudioCoding::Adpcm);
  EXPECT_FALSE(parsed.value->relayOnly) << "direct paths are allowed unless asked otherwise";
  EXPECT_EQ(parsed.value->delayLimitMs, 400u);
  EXPECT_FALSE(parsed.value->fixedRate) << "the live encoder follows the path unless asked otherwise";
}

TEST_F(SettingsTest, SecurityCodeFromStandardInput) {
  std::vector<std::string> lines = {"first", "second"};
  size_t next = 0;
  const LineSource stdinLine = [&]() -> std::optional<std::string> {
    if (next >= lines.size()) return std::nullopt;
    return lines[next++];
  };
  const std::vector<std::string> args = {
      "--init-string", "X",
      "--device",      "did=AAA-1,secret=" + kSecret + ",code-file=-",
      "--device",      "did=AAA-2,secret=" + kSecret + ",code-file=-",
  };
  const CommandLine line = parseCommandLine(args, stdinLine);
  ASSERT_TRUE(line.settings.value) << line.settings.error;
  ASSERT_EQ(line.settings.value->devices.size(), 2u);
  EXPECT_EQ(line.settings.value->devices[0].securityCode, "first");
  EXPECT_EQ(line.settings.value->devices[1].securityCode, "second");
  const CommandLine third = parseCommandLine(
      {"--init-string", "X", "--device", "did=AAA-3,secret=" + kSecret + ",code-file=-"}, stdinLine);
  EXPECT_FALSE(third.settings.value);
  EXPECT_NE(third.settings.error.find("standard input"), std::string::npos);
}

TEST_F(SettingsTest, SecretFromAFile) {
  const auto hexFile = dir_ / "secret.hex";
  std::ofstream(hexFile) << kSecret << "\n";
  const auto rawFile = dir_ / "secret.bin";
  std::ofstream(rawFile, std::ios::binary) << std::string(32, '\x07');
  const auto serverFile = dir_ / "secrets.txt";
  std::ofstream(serverFile) << "# DID secret\nAAA-0 " << std::string(64, 'f') << "\nAAA-1 " << kSecret
                            << "  # this one\n";
  for (const auto& [file, second] :
       {std::pair{hexFile, 0x11}, std::pair{rawFile, 0x07}, std::pair{serverFile, 0x11}}) {
    const auto parsed =
        parseDeviceSpec("did=AAA-1,secret-file=" + file.string() + ",code-file=" + codeFile_, nullptr);
    ASSERT_TRUE(parsed.value) << parsed.error;
    EXPECT_EQ(parsed.value->secret[1], second);
  }
  const auto missing =
      parseDeviceSpec("did=AAA-2,secret-file=" + serverFile.string() + ",code-file=" + codeFile_, nullptr);
  EXPECT_FALSE(missing.value);
  EXPECT_NE(missing.error.find("no secret for AAA-2"), std::string::npos) << missing.error;
}

struct BadCase {
  const char* spec;     // appended to a valid device
  const char* message;  // part of the error
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.spec; }

class BadSettingTest : public SettingsTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadSettingTest, IsRefusedWithItsName) {
  const auto parsed = parseDeviceSpec(base() + "," + GetParam().spec, nullptr);
  EXPECT_FALSE(parsed.value);
  EXPECT_NE(parsed.error.find(GetParam().message), std::string::npos) << parsed.error;
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, BadSettingTest,
    ::testing::Values(
        BadCase{"size=1921x1080", "size"}, BadCase{"size=640x", "size"}, BadCase{"size=641x360", "even"},
        BadCase{"fps=0", "fps"}, BadCase{"fps=31", "fps"}, BadCase{"fps=2x", "fps"},
        BadCase{"keyint=0", "keyint"}, BadCase{"audio=mp3", "audio"}, BadCase{"tone=5", "tone"},
        BadCase{"did=lower-case", "did"}, BadCase{"did=ABCDEFGHIJKLMNOPQRSTUVWX", "did"},
        BadCase{"secret=abcd", "secret"}, BadCase{"secret-file=/nonexistent/x", "secret-file"},
        BadCase{"code-file=/nonexistent/x", "code-file"}, BadCase{"identity=ABCDEFGHIJKLMNOPQ", "identity"},
        BadCase{"close-after=-1", "close-after"}, BadCase{"silent-after=soon", "silent-after"},
        BadCase{"slices=0", "slices"}, BadCase{"refuse-login=1", "flag"}, BadCase{"relay-only=yes", "flag"},
        BadCase{"resolution-change-at=1:99", "resolution-change-at"}, BadCase{"port=70000", "port"},
        BadCase{"h264-file=/nonexistent/x.h264", "h264-file"}, BadCase{"colour=red", "unknown setting"}));

TEST(CommandLineTest, RequiredPartsAndUnknownOptions) {
  const std::string device = "did=AAA-1,secret=" + kSecret + ",code-file=-";
  const LineSource code = [] { return std::optional<std::string>("x"); };
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--init-string", "X"}, "--device"},
      {{"--device", device}, "--init-string"},
      {{"--init-string", "X", "--device", device, "--device", device}, "given twice"},
      {{"--init-string", "X", "--device", device, "--verbose"}, "unknown option"},
      {{"--init-string", "X", "--device"}, "missing value"},
      {{"--init-string", "X", "--device", device, "--duration", "0"}, "--duration"},
      {{"--init-string", "X", "--device", "secret=" + kSecret + ",code-file=-"}, "did="},
      {{"--init-string", "X", "--device", "did=AAA-1,code-file=-"}, "secret"},
      {{"--init-string", "X", "--device", "did=AAA-1,secret=" + kSecret}, "code-file"},
  };
  for (const Case& c : cases) {
    const CommandLine line = parseCommandLine(c.args, code);
    EXPECT_FALSE(line.settings.value);
    EXPECT_NE(line.settings.error.find(c.message), std::string::npos) << line.settings.error;
  }
  // A malformed setting is refused even when --help follows it.
  const CommandLine badThenHelp = parseCommandLine({"--device", "bad", "--help"}, code);
  EXPECT_FALSE(badThenHelp.help);
  EXPECT_FALSE(badThenHelp.settings.value);
  EXPECT_TRUE(parseCommandLine({"--help"}, code).help);
}

TEST(CommandLineTest, HelpDocumentsEverySetting) {
  const std::string help = usageText();
  for (const char* key : {"--init-string",
                          "--init-string-file",
                          "--duration",
                          "--device",
                          "did=",
                          "secret=",
                          "secret-file=",
                          "code-file=",
                          "identity=",
                          "size=",
                          "fps=",
                          "keyint=",
                          "h264-file=",
                          "audio=",
                          "tone=",
                          "backlog-kib=",
                          "delay-ms=",
                          "max-kbps=",
                          "fixed-rate",
                          "port=",
                          "relay-only",
                          "refuse-login",
                          "no-challenge",
                          "close-after=",
                          "silent-after=",
                          "oversized-control",
                          "oversized-data",
                          "junk-before-login",
                          "short-start-codes",
                          "slices=",
                          "sei-aud",
                          "non-key-for=",
                          "timestamp-jump-at=",
                          "resolution-change-at="}) {
    EXPECT_NE(help.find(key), std::string::npos) << key;
  }
}

}  // namespace
}  // namespace voxa::devicesim
