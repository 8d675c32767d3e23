/*
 * Runs pulseaudio, pactl and parec as child processes so that tests can play into a private null
 * sink and read back what it received. PulseServer creates a temporary folder, points the
 * process's PulseAudio environment into it, starts the server and polls until pactl gets an
 * answer. MonitorRecorder then has parec write the sink's monitor to a file, which stop() reads
 * once parec has ended. Both classes start children through spawn() and end them through
 * endProcess(), with a pid of -1 meaning that there is nothing to end.
 */
#include "pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace voxa::testing {
namespace {

namespace fs = std::filesystem;

// Starts args[0], looked up in PATH, with stdout going to `output` and stderr to `output`.err.
// Entries in `env` replace inherited ones of the same name. Returns -1 on failure; otherwise the
// caller must reap the child.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& output) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    // Names are compared up to and including '=', so "HOME=" replaces HOME but not a longer name
    // that starts the same way.
    for (const auto& mine : env)
      replaced |= entry.substr(0, entry.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
    if (!replaced) envStrings.push_back(entry);
  }
  // Pointers are taken only after envStrings is complete, because a later push_back could move the
  // strings.
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (output + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Asks with SIGTERM, polls for about 2 s, then kills. Resetting pid to -1 makes a second call
// harmless, as when a destructor follows stop(). The guard matters because kill() treats 0 and -1
// as groups of processes.
void endProcess(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Waits for the tool and returns its exit code, or -1 if it did not start or was ended by a
// signal.
int runQuietly(const std::vector<std::string>& args, const std::string& output) {
  pid_t pid = spawn(args, {}, output);
  if (pid <= 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as an empty string.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

void isolatePulseClients(const std::string& folder) {
  fs::create_directories(folder + "/client");
  ::setenv("PULSE_COOKIE", (folder + "/client/cookie").c_str(), 1);
  ::setenv("PULSE_RUNTIME_PATH", (folder + "/client").c_str(), 1);
  ::setenv("PULSE_STATE_PATH", (folder + "/client").c_str(), 1);
}

PulseServer::PulseServer() {
  char pattern[] = "/tmp/voxa_pulse_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return;
  folder_ = pattern;
  fs::create_directories(folder_ + "/run");
  fs::create_directories(folder_ + "/home");
  ::chmod((folder_ + "/run").c_str(), 0700);
  const std::string socket = folder_ + "/run/native";
  // Must precede spawn(), which copies the environment into the server's.
  isolatePulseClients(folder_);
  address_ = "unix:" + socket;
  pid_ = spawn(
      {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no",
       "--log-target=stderr", "--load=module-null-sink sink_name=voxa_test rate=8000 channels=1",
       "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket},
      {"HOME=" + folder_ + "/home", "XDG_RUNTIME_DIR=" + folder_ + "/run",
       "XDG_CONFIG_HOME=" + folder_ + "/home", "PULSE_STATE_PATH=" + folder_ + "/home"},
      folder_ + "/server.log");
  if (pid_ <= 0) return;
  // Allows 100 pauses of 50 ms, about 5 s plus the time pactl takes. A server that exits early is
  // reaped here and its pid cleared, so the destructor won't signal it.
  for (int i = 0; i < 100 && !ready_; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    // The socket file can exist before the server answers, so pactl has to succeed too.
    ready_ = fs::exists(socket) &&
             runQuietly({"pactl", "--server=" + address_, "info"}, folder_ + "/pactl.log") == 0;
  }
}

PulseServer::~PulseServer() {
  endProcess(pid_);
  if (!folder_.empty()) fs::remove_all(folder_);
}

std::string PulseServer::log() const { return readAll(folder_ + "/server.log.err"); }

MonitorRecorder::MonitorRecorder(const PulseServer& server) : server_(server) {
  file_ = (fs::temp_directory_path() / ("voxa_parec_" + std::to_string(::getpid()) + ".raw")).string();
  // Rate, channels and format must match the byte arithmetic in stop().
  pid_ = spawn({"parec", "--server=" + server.address(), "--device=" + std::string(PulseServer::kMonitor),
                "--rate=8000", "--channels=1", "--format=s16le", "--raw", "--latency-msec=20"},
               {}, file_);
  if (pid_ <= 0) return;
  // Recording has begun once the server lists parec's stream.
  for (int i = 0; i < 100 && !started_; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const std::string list = file_ + ".list";
    runQuietly({"pactl", "--server=" + server.address(), "list", "short", "source-outputs"}, list);
    // The server is private to the test, so any stream listed is taken to be parec's.
    started_ = !readAll(list).empty();
    fs::remove(list);
    fs::remove(list + ".err");
  }
}

MonitorRecorder::~MonitorRecorder() {
  endProcess(pid_);
  fs::remove(file_);
  fs::remove(file_ + ".err");
}

std::vector<int16_t> MonitorRecorder::stop(double seconds) {
  // The monitor hands its samples over in blocks as large as the sink's latency: wait for all of
  // them rather than cut the recording at a moment.
  const auto wanted = static_cast<std::uintmax_t>(seconds * 8000 * 2);
  for (int i = 0; i < 500; ++i) {
    std::error_code error;
    if (fs::file_size(file_, error) >= wanted) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // parec has to end before the file is read, so that all it wrote is there.
  endProcess(pid_);
  std::ifstream in(file_, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Halving the size drops an odd trailing byte; the result may hold more than `seconds` of sound.
  std::vector<int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

}  // namespace voxa::testing
