// voxa2cli: its options, its config command (security code from standard input) and a run against
// an in-process rendezvous server and simulated camera, ended by SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "cli_options.h"
#include "core_test_support.h"
#include "devicesim/simulated_device.h"
#include "p2p/p2p_api.h"
#include "p2p/testing/coturn_process.h"
#include "p2p/testing/test_server.h"
#include "recording_test_support.h"

namespace voxa::app::testing {
namespace {

using cli::CliOptions;
using cli::parseCli;

TEST(CliOptionsTest, ParsesRunAndConfigAndRejectsMistakes) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    // Compared only when ok is true; in the rejected rows it just fills the field and is not
    // checked.
    CliOptions::Mode mode;
  };
  // Each rejected row breaks one rule: a slot outside the range, an empty list, a negative or
  // absent value, config without --slot, a password on the command line, an option of the other
  // mode, or a recorded slot missing from --slots. The accepted row "--slots 1,2 --record 2" is
  // the counterpart of that last one.
  const Case cases[] = {
      {{}, true, CliOptions::Mode::Run},
      {{"--slots", "3,1", "--seconds", "2.5", "--init", "X", "--settings", "/tmp/s"},
       true,
       CliOptions::Mode::Run},
      {{"--help"}, true, CliOptions::Mode::Help},
      {{"config", "--slot", "2", "--did", "CAM", "--minutes", "5", "--folder", "/v"},
       true,
       CliOptions::Mode::Config},
      {{"--slots", "5"}, false, CliOptions::Mode::Run},
      {{"--slots", ""}, false, CliOptions::Mode::Run},
      {{"--seconds", "-1"}, false, CliOptions::Mode::Run},
      {{"--seconds"}, false, CliOptions::Mode::Run},
      {{"config", "--did", "CAM"}, false, CliOptions::Mode::Config},
      {{"config", "--slot", "1", "--password", "x"}, false, CliOptions::Mode::Config},
      {{"--did", "CAM"}, false, CliOptions::Mode::Run},
      {{"--slots", "1,2", "--record", "2"}, true, CliOptions::Mode::Run},
      {{"--record", "0"}, false, CliOptions::Mode::Run},
      {{"--slots", "1", "--record", "1,2"}, false, CliOptions::Mode::Run},
      {{"config", "--slot", "1", "--record", "1"}, false, CliOptions::Mode::Config},
  };
  // A row passes when the parser's error text is empty exactly where ok says so; the joined
  // arguments only label a failure.
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const auto parsed = parseCli(c.args, "DEFAULT");
    EXPECT_EQ(parsed.error.empty(), c.ok) << parsed.error;
    if (c.ok) {
      EXPECT_EQ(parsed.options.mode, c.mode);
    }
  }
  // The list comes back sorted and without the repeated slot, so "3,1,3" gives {1, 3}. With no
  // --init among the arguments, the second parameter of parseCli becomes the init string.
  const auto run = parseCli({"--slots", "3,1,3", "--seconds", "2.5"}, "DEFAULT").options;
  EXPECT_EQ(run.slots, (std::vector<int>{1, 3}));
  EXPECT_DOUBLE_EQ(run.seconds, 2.5);
  EXPECT_EQ(run.initString, "DEFAULT");
  EXPECT_TRUE(run.recordSlots.empty());
  // Without --slots, any slots may be named for recording, and they too come back in ascending
  // order.
  EXPECT_EQ(parseCli({"--record", "4,2"}, "").options.recordSlots, (std::vector<int>{2, 4}));
}

// Runs the built program through the shell, as a user would, and then reads the folder it wrote
// with a SettingsStore in this process.
TEST(CliConfig, WritesTheSlotWithTheSecurityCodeFromStandardInput) {
  TempFolder settings;
  // The doubled backslash reaches the shell as \n, which printf turns into the line end. The code
  // holds a space, so the program has to take the whole line and not just its first word. The
  // paths are put in unquoted and therefore must not contain blanks.
  const std::string command = "printf 's3cret code\\n' | " VOXA2CLI_PATH
                              " config --slot 3 --did cam-9 --minutes 5 "
                              "--folder /videos --settings " +
                              settings.path() + " > /dev/null";
  // A pipeline's exit status is that of its last command, so 0 here speaks for voxa2cli and not
  // for printf.
  ASSERT_EQ(std::system(command.c_str()), 0);
  voxa::settings::SettingsStore store(settings.path());
  EXPECT_EQ(store.readDid(3), "cam-9");
  EXPECT_EQ(store.readPassword(3), "s3cret code");
  EXPECT_EQ(store.readRecTime(3), "5");
  EXPECT_EQ(store.readSaveFilePath(3), "/videos");
  EXPECT_EQ(store.readDid(1), "");

  // An empty line keeps the stored code.
  const std::string again = "printf '\\n' | " VOXA2CLI_PATH " config --slot 3 --did cam-10 --settings " +
                            settings.path() + " > /dev/null";
  // The same store object is used for the checks after this second run, so its reads have to
  // reflect what another process has written since it was made.
  ASSERT_EQ(std::system(again.c_str()), 0);
  EXPECT_EQ(store.readDid(3), "cam-10");
  EXPECT_EQ(store.readPassword(3), "s3cret code");
}

// A simulated camera has to be given a sink; the tests using this one judge by the program's
// output or its files, so the camera's events are dropped.
class QuietSink : public devicesim::EventSink {
 public:
  void line(const std::string&) override {}
};

// Camera and rendezvous server live in this process, while voxa2cli runs as a child whose printed
// lines are collected and matched. The signal is sent only after the stream has been seen running,
// so the shutdown has a live session to close.
TEST(CliRun, PrintsEachSlotChangeAndShutsDownOnSigterm) {
  p2p::testing::TestServer server;
  // This initializes the transport for the camera in this process; the child gets the same server
  // through --init.
  ASSERT_EQ(P2P_Initialize(server.initString().c_str()), 0);
  {
    // Declared before the device, which is handed a reference to it, so that it is destroyed after
    // the device.
    QuietSink sink;
    devicesim::DeviceSettings camera;
    camera.did = "CLI-CAM-1";
    // The server has to know the DID before the camera starts, and the secret it returns is the
    // one the camera registers with.
    camera.secret = server.addDevice(camera.did);
    camera.securityCode = "letmein";
    camera.size = {320, 240};
    devicesim::SimulatedDevice device(camera, sink);
    std::string error;
    ASSERT_EQ(device.start(&error), 0) << error;

    TempFolder settings;
    // The DID is stored in lower case although the camera registered as CLI-CAM-1, so the
    // connection also depends on the viewer changing the case.
    writeSlot(settings.path(), 2, "cli-cam-1", "letmein");
    // No sound server: the run goes on, and says so once rather than once per audio frame.
    ::setenv("PULSE_SERVER", "unix:/nonexistent/voxa-no-sound/native", 1);
    ::setenv("PULSE_COOKIE", (settings.path() + "/pulse-cookie").c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", settings.path().c_str(), 1);
    ::setenv("PULSE_STATE_PATH", settings.path().c_str(), 1);
    // A child takes its environment when it is created, so the PULSE_ variables have to be set by
    // now. Slot 3 is requested without having been configured, which should produce the DID IS
    // NULL line checked below.
    p2p::testing::ChildProcess cli(
        {VOXA2CLI_PATH, "--slots", "2,3", "--init", server.initString(), "--settings", settings.path()});
    std::vector<std::string> lines;
    // The port is left open because it is only known at run time. regex_match needs the entire
    // line to fit, so extra text before or after would fail.
    const std::regex running(R"(slot2 status: Running\.\.\.\(P2P, Remote:127\.0\.0\.1:\d+\))");
    // The frame rate may be anything from 20.00 to 29.99.
    const std::regex stats(R"(slot2 stats: N:\d+, FPS:2\d\.\d\d, \d+\.\d\dkbps)");
    bool sawRunning = false;
    bool sawStats = false;
    // Ends once both lines have been seen, or when readLine has no line to give; the expectations
    // after the loop tell the two apart.
    while (!(sawRunning && sawStats)) {
      const auto line = cli.readLine(10000);
      if (!line) break;
      lines.push_back(*line);
      sawRunning = sawRunning || std::regex_match(*line, running);
      // Statistics count only from the Running line on; sawRunning is updated first, so the order
      // of these two statements matters.
      sawStats = sawStats || (sawRunning && std::regex_match(*line, stats));
    }
    EXPECT_TRUE(sawRunning);
    EXPECT_TRUE(sawStats);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "slot3 status: DID IS NULL"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "slot2 status: Connecting..."), lines.end());
    // Exactly one: none would mean that the missing sound server went unreported, more that the
    // message repeats.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "message: No audio device present."), 1);
    // Clears the variables so that later tests in this process, and the children they start, do
    // not inherit them.
    for (const char* name : {"PULSE_SERVER", "PULSE_COOKIE", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH"}) {
      ::unsetenv(name);
    }
    // An exit status of 0 shows that the program handled the signal and left normally; a process
    // that dies of it would give 128 + 15 = 143.
    EXPECT_EQ(cli.signalAndWait(SIGTERM, 10000), 0);
    // The camera learns of the close a little later than the child exits, so its session count is
    // polled for up to 5 s before it is judged.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (device.activeSessions() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(device.activeSessions(), 0) << "the session was closed at shutdown";
  }
  // The block above has ended, so the child and the camera are gone before the transport they use
  // is taken down.
  P2P_DeInitialize();
}

// Every part a real program: p2pserver granting a coturn started here, a relay-only devicesim and
// voxa2cli. With the secret coturn holds, the stream runs through the viewer's allocation (the
// status names its relayed address and coturn counts the bytes); with another one coturn refuses
// the credentials and the stream runs through p2pserver's relay.
TEST(CliRun, ARelayOnlyCameraStreamsThroughTheTurnServerTheRendezvousGrants) {
  if (!p2p::testing::CoturnProcess::installed()) GTEST_SKIP() << "turnserver (coturn) is not installed";
  p2p::testing::CoturnProcess coturn;
  ASSERT_TRUE(coturn.serving()) << coturn.log();
  struct Case {
    const char* name;
    bool coturnSecret;
  };
  // Each case gets its own rendezvous server, camera and viewer, all destroyed at the end of the
  // pass; coturn alone is shared by both.
  for (const Case& c : {Case{"granted", true}, Case{"wrong_secret", false}}) {
    SCOPED_TRACE(c.name);
    p2p::testing::TestServer files;  // its secrets and (demo) key files, for the programs
    const std::string did = "CLI-TURN-1";
    files.addDevice(did);
    const std::string secretFile =
        coturn.secretFile(c.coturnSecret ? coturn.secret() : "not-" + coturn.secret());
    p2p::testing::ServerProcess server(
        files.secretsFile(), files.keyFile(),
        {"--turn", coturn.address().toString(), "--turn-secret-file", secretFile});
    ASSERT_NE(server.port(), 0);
    TempFolder settings;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before devicesim is started and reads it.
    std::ofstream(settings.path() + "/code") << "letmein\n";
    p2p::testing::ChildProcess device({DEVICESIM_PATH, "--init-string", server.initString(), "--device",
                                       "did=" + did + ",secret-file=" + files.secretsFile() + ",code-file=" +
                                           settings.path() + "/code,size=320x240,relay-only"});
    // The viewer must not start before the camera is known to the server, so the test waits for
    // the registration, which has to be the first line printed.
    const auto registered = device.readLine(5000);
    ASSERT_TRUE(registered && registered->find(did + ": registered") != std::string::npos)
        << registered.value_or("(nothing)");

    writeSlot(settings.path(), 2, "cli-turn-1", "letmein");
    ::setenv("PULSE_SERVER", "unix:/nonexistent/voxa-no-sound/native", 1);
    ::setenv("PULSE_COOKIE", (settings.path() + "/pulse-cookie").c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", settings.path().c_str(), 1);
    ::setenv("PULSE_STATE_PATH", settings.path().c_str(), 1);
    // coturn keeps counting across both cases, so the bytes of this case are the difference from
    // this reading.
    const uint64_t countedBefore = coturn.relayedPeerBytes();
    p2p::testing::ChildProcess cli(
        {VOXA2CLI_PATH, "--slots", "2", "--init", server.initString(), "--settings", settings.path()});
    for (const char* name : {"PULSE_SERVER", "PULSE_COOKIE", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH"}) {
      ::unsetenv(name);
    }
    // Two texts are expected in turn: this one when the stream starts and the next one after a
    // status tick. Both capture the port in group 1 so that they can be compared.
    const std::regex running(R"(slot2 status: Running\.\.\.\(RLY, Remote:127\.0\.0\.1:(\d+)\))");
    const std::regex ticking(R"(slot2 status: Running\.\.\.\(Relay, Server:127\.0\.0\.1:(\d+)\))");
    const std::regex stats(R"(slot2 stats: N:\d+, FPS:2\d\.\d\d, \d+\.\d\dkbps)");
    std::vector<std::string> lines;
    // Zero means not seen yet, which works as a flag because no line can name port 0 as a real
    // remote end.
    int runningPort = 0, tickingPort = 0;
    bool sawStats = false;
    while (!(runningPort && tickingPort && sawStats)) {
      const auto line = cli.readLine(10000);
      if (!line) break;
      lines.push_back(*line);
      std::smatch m;
      if (std::regex_match(*line, m, running)) runningPort = std::stoi(m[1]);
      if (std::regex_match(*line, m, ticking)) tickingPort = std::stoi(m[1]);
      sawStats = sawStats || (runningPort && std::regex_match(*line, stats));
    }
    std::string seen;
    for (const auto& l : lines) seen += l + "\n";
    EXPECT_TRUE(sawStats) << seen;
    EXPECT_EQ(tickingPort, runningPort) << seen;
    // The port tells which relay carried the stream: one from coturn's relay range when its secret
    // matches, the rendezvous server's own port when it does not.
    if (c.coturnSecret) {
      EXPECT_GE(runningPort, coturn.minRelayPort()) << seen;
      EXPECT_LE(runningPort, coturn.maxRelayPort()) << seen;
    } else {
      EXPECT_EQ(runningPort, server.port()) << seen;
    }
    EXPECT_EQ(cli.signalAndWait(SIGTERM, 10000), 0);
    // The viewer gave its allocation back at its end: coturn logged what it carried.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Only the matching secret is worth waiting for. In the other case the condition is false at
    // once, and the count is expected not to have moved.
    while (c.coturnSecret && coturn.relayedPeerBytes() < countedBefore + 20'000 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    const uint64_t relayed = coturn.relayedPeerBytes() - countedBefore;
    std::printf("[ %s ] coturn relayed %llu bytes to and from the camera\n", c.name,
                static_cast<unsigned long long>(relayed));
    if (c.coturnSecret) {
      EXPECT_GE(relayed, 20'000u) << coturn.log();
    } else {
      EXPECT_EQ(relayed, 0u);
    }
    EXPECT_EQ(device.signalAndWait(SIGTERM, 5000), 0);
  }
}

// A camera on slot 1 of a fresh settings folder whose recordings go to `recordings`.
struct RecordingCliRig {
  // Starts the camera and writes slot 1's settings. It uses EXPECT because the fatal ASSERT macros
  // return from the function and cannot be used in a constructor.
  explicit RecordingCliRig(p2p::testing::TestServer& server, const std::string& did) {
    camera.did = did;
    camera.secret = server.addDevice(camera.did);
    camera.securityCode = "letmein";
    camera.size = {320, 240};
    // At 25 pictures per second this is one key frame a second, which is where the one-second
    // allowance in the kill test comes from.
    camera.keyInterval = 25;
    device = std::make_unique<devicesim::SimulatedDevice>(camera, sink);
    std::string error;
    EXPECT_EQ(device->start(&error), 0) << error;
    voxa::settings::SettingsStore store(settings.path());
    auto all = store.readAllSettings();
    // Slot n sits at index n - 1. The four values are the DID, the security code, the recording
    // minutes and the folder.
    all[0] = {did, "letmein", "5", recordings.path()};
    EXPECT_TRUE(store.writeAllSettings(all));
  }
  std::vector<std::string> args(const std::string& initString) const {
    return {VOXA2CLI_PATH, "--slots",  "1",          "--record",     "1",
            "--init",      initString, "--settings", settings.path()};
  }
  // Reads the child's lines until one matches `pattern`; false at the end of its output or after
  // 30 s without a match.
  static bool readUntil(p2p::testing::ChildProcess& cli, const std::regex& pattern,
                        std::vector<std::string>* seen) {
    // The deadline is looked at only between lines, and a 5 s wait without a line ends the search
    // early.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto line = cli.readLine(5000);
      if (!line) return false;
      seen->push_back(*line);
      if (std::regex_match(*line, pattern)) return true;
    }
    return false;
  }

  // The device refers to the sink, so the sink is declared first and destroyed last.
  QuietSink sink;
  devicesim::DeviceSettings camera;
  std::unique_ptr<devicesim::SimulatedDevice> device;
  TempFolder settings;
  record::testing::TempFolder recordings;
};

TEST(CliRecord, AKilledRecorderLeavesAFilePlayableToTwoSecondsBeforeTheKill) {
  p2p::testing::TestServer server;
  ASSERT_EQ(P2P_Initialize(server.initString().c_str()), 0);
  {
    RecordingCliRig rig(server, "CLI-REC-1");
    p2p::testing::ChildProcess cli(rig.args(server.initString()));
    std::vector<std::string> lines;
    // The first line must show at most two seconds, so that the measured time covers nearly the
    // whole recording.
    ASSERT_TRUE(RecordingCliRig::readUntil(cli, std::regex("slot1 rec: R:00:0[0-2]"), &lines));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(RecordingCliRig::readUntil(cli, std::regex("slot1 rec: R:00:0[5-9]"), &lines));
    const double recordedFor =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // SIGKILL cannot be caught, so the program has no chance to finish the file; 128 + 9 = 137
    // confirms that it died this way.
    EXPECT_EQ(cli.signalAndWait(SIGKILL, 10000), 128 + SIGKILL);
    const auto files = rig.recordings.fileNames();
    ASSERT_EQ(files.size(), 1u);
    const auto pictures = record::testing::pictureHashes(rig.recordings.file(files[0]));
    ASSERT_FALSE(pictures.empty()) << "the file does not decode cleanly";
    // Up to a second waiting for the first key frame, and at most two seconds lost at the kill.
    EXPECT_GE(pictures.size() / 25.0, recordedFor - 1 - 2)
        << pictures.size() << " pictures in " << recordedFor << " s";
  }
  P2P_DeInitialize();
}

TEST(CliRecord, AFullDiskEndsTheFilePlayableShowsItAndViewingGoesOn) {
  p2p::testing::TestServer server;
  ASSERT_EQ(P2P_Initialize(server.initString().c_str()), 0);
  {
    RecordingCliRig rig(server, "CLI-REC-2");
    std::string command = "ulimit -f 100; exec";  // 100 KiB per file, as if the disk were full
    // The exec makes voxa2cli take the place of bash, so the later SIGTERM reaches the program
    // itself. Each argument is put in single quotes and so must not contain one.
    for (const auto& arg : rig.args(server.initString())) command += " '" + arg + "'";
    p2p::testing::ChildProcess cli({"/bin/bash", "-c", command});
    std::vector<std::string> lines;
    // Going over the limit also raises SIGXFSZ, which ends a process by default, so this line can
    // appear only if the program survives that signal and sees the failed write.
    ASSERT_TRUE(RecordingCliRig::readUntil(
        cli, std::regex(R"(slot1 rec: R:Error \(write failed: File too large\))"), &lines))
        << (lines.empty() ? "" : lines.back());
    // Viewing goes on: the statistics still count frames after the failure.
    const size_t failedAt = lines.size();
    ASSERT_TRUE(
        RecordingCliRig::readUntil(cli, std::regex(R"(slot1 stats: N:\d+, FPS:[12]\d\.\d\d, .*)"), &lines));
    // The first statistics line may cover time from before the failure; a second one shows that
    // frames kept arriving afterwards.
    ASSERT_TRUE(
        RecordingCliRig::readUntil(cli, std::regex(R"(slot1 stats: N:\d+, FPS:[12]\d\.\d\d, .*)"), &lines));
    EXPECT_GT(lines.size(), failedAt);
    EXPECT_EQ(cli.signalAndWait(SIGTERM, 10000), 0);
    const auto files = rig.recordings.fileNames();
    ASSERT_EQ(files.size(), 1u);
    const std::string file = rig.recordings.file(files[0]);
    EXPECT_LE(std::filesystem::file_size(file), 100u * 1024u);
    // 25 decoded pictures are one second of video, enough to show that the cut-off file is still
    // usable.
    EXPECT_GE(record::testing::pictureHashes(file).size(), 25u) << "the file does not decode cleanly";
  }
  P2P_DeInitialize();
}

}  // namespace
}  // namespace voxa::app::testing
