// The devicesim program: its help, its refusal of malformed settings, and a run serving a viewer.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "p2p/testing/child_process.h"
#include "p2p/testing/test_server.h"
#include "scripted_viewer.h"

namespace {

using voxa::devicesim::testing::Millis;
using voxa::devicesim::testing::ScriptedViewer;

// Runs the built devicesim executable as a separate process and judges it by its exit status and
// printed text. The help and bad-settings tests go through a shell pipe and collect the output
// until the program ends. The serving test instead keeps the program running against a local test
// server, drives a scripted viewer through a session, then stops it with SIGTERM and searches the
// collected log.
struct ProgramRun {
  int status;
  std::string output;  // standard output and standard error
};

// The arguments pass through the shell unquoted, so spaces separate them. A status of -1 means
// that the pipe could not be opened or the program did not exit normally, for example because a
// signal killed it.
ProgramRun runProgram(const std::string& args) {
  const std::string command = std::string(DEVICESIM_EXECUTABLE) + " " + args + " 2>&1";
  ProgramRun run{-1, {}};
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char chunk[512];
  while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) run.output.append(chunk, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(DevicesimProgramTest, HelpDocumentsTheSettings) {
  const ProgramRun run = runProgram("--help");
  EXPECT_EQ(run.status, 0);
  for (const char* key :
       {"--device", "did=", "code-file=", "size=", "refuse-login", "resolution-change-at="}) {
    EXPECT_NE(run.output.find(key), std::string::npos) << key;
  }
}

TEST(DevicesimProgramTest, MalformedSettingsAreRefusedWithAMessage) {
  const auto codeFile =
      std::filesystem::temp_directory_path() / ("devicesim_code_" + std::to_string(getpid()));
  // The temporary stream closes at the end of this statement, so the code is on disk before any
  // program run reads it.
  std::ofstream(codeFile) << "x\n";
  const std::string device = "did=AAA-1,secret=" + std::string(64, 'a') + ",code-file=" + codeFile.string();
  // Pairs arguments with a fragment the output must contain. The first two cases append one bad
  // setting to the same device string, so the message has to name that setting; the last passes no
  // arguments at all.
  const std::pair<std::string, std::string> cases[] = {
      {"--init-string X --device " + device + ",size=4000x100", "size"},
      {"--init-string X --device " + device + ",fps=abc", "fps"},
      {"--init-string X --device did=AAA-1", "secret"},
      {"--bogus", "unknown option"},
      {"", "--device"},
  };
  for (const auto& [args, message] : cases) {
    const ProgramRun run = runProgram(args);
    EXPECT_NE(run.status, 0) << args;
    EXPECT_NE(run.output.find(message), std::string::npos) << args << ": " << run.output;
  }
  std::filesystem::remove(codeFile);
}

TEST(DevicesimProgramTest, ServesAViewerAndLogsSessionEventsWithoutTheCode) {
  p2p::testing::TestServer server;
  const std::string did = "VOXA-000002-PROGRAM";
  server.addDevice(did);  // the program reads the secret from the server's secrets file
  const auto dir = std::filesystem::temp_directory_path() / ("devicesim_program_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string code = "pr0gram-c0de";
  std::ofstream(dir / "code") << code << "\n";

  p2p::testing::ChildProcess child({DEVICESIM_EXECUTABLE, "--init-string", server.initString(), "--device",
                                    "did=" + did + ",secret-file=" + server.secretsFile() + ",code-file=" +
                                        (dir / "code").string() + ",size=320x240,identity=QDKN-PROG"});
  ASSERT_TRUE(child.running());
  // The first output line has to report the registration, and the viewer connects only after it.
  // This line is consumed here and does not become part of `output` below.
  const auto registered = child.readLine(5000);
  ASSERT_TRUE(registered.has_value());
  EXPECT_NE(registered->find(did + ": registered"), std::string::npos) << *registered;

  ASSERT_EQ(P2P_Initialize(server.initString().c_str()), 0);
  {
    // The inner scope destroys the viewer before P2P_DeInitialize() shuts down the library it was
    // used with.
    ScriptedViewer viewer;
    ASSERT_TRUE(viewer.connect(did, code));
    const auto login = viewer.login(code);
    EXPECT_TRUE(login.accepted);
    EXPECT_EQ(login.identity, "QDKN-PROG");
    viewer.startStream();
    viewer.ptz(voxa::protocol::PTZ_UP, 2);
    const auto packet = viewer.receive(voxa::protocol::kDataChannel, Millis(2000));
    EXPECT_EQ(packet.status, voxa::protocol::ReceiveStatus::Packet);
    viewer.stopStream();
    // Leaves the program time to handle the stop before the viewer goes away, as the log is
    // expected to show it.
    std::this_thread::sleep_for(Millis(200));
  }
  P2P_DeInitialize();

  // Output is drained twice into one string: here for the session's events, and again after
  // SIGTERM for lines printed during shutdown, such as "stopped".
  std::string output;
  while (auto line = child.readLine(300)) output += *line + "\n";
  EXPECT_EQ(child.signalAndWait(SIGTERM, 5000), 0);
  while (auto line = child.readLine(300)) output += *line + "\n";
  // Each event is searched for from the start of the output, so the test requires its presence but
  // not its order.
  for (const char* event : {"session 1: connected", "session 1: login accepted", "session 1: start",
                            "session 1: ptz up 2", "session 1: stop", "stopped"}) {
    EXPECT_NE(output.find(event), std::string::npos) << event << " in:\n" << output;
  }
  // The viewer logged in with this code, so a log line that echoed it would fail here.
  EXPECT_EQ(output.find(code), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
