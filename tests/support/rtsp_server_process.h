// A real RTSP server for tests: tests/support/rtsp_test_server.py (GStreamer's RTSP server) run as
// a child process on 127.0.0.1, serving one mount with a moving test picture and an optional tone.
//
// The script's path is the compile definition VOXA_RTSP_TEST_SERVER (a string literal) when set,
// else VOXA_SOURCE_DIR "/tests/support/rtsp_test_server.py"; one of the two must be defined.
// It runs under /usr/bin/python3, the Debian python that has the GObject bindings (a python3
// earlier on PATH may lack them). available() tells whether those bindings and GstRtspServer
// are installed, so tests can GTEST_SKIP() without them.
//
// Create and destroy it on the test's own thread: the server is killed when the thread that
// started it ends, so a crashed or killed test leaves no server behind.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "p2p/testing/child_process.h"

namespace voxa::testing {

struct RtspServerOptions {
  int width = 640, height = 360, fps = 25, keyint = 0 /*0: 2*fps*/, bitrateKbps = 1000;
  std::string video = "h264", audio = "none";  // h264|h265|none; aac|pcmu|pcma|opus|none
  // Authentication is on when user is not empty; digest unless basic.
  std::string user, password;
  bool basic = false, intraRefresh = false;
  uint16_t port = 0;  // 0: any free port; a restart passes the old server's port()
  std::string mount = "/cam";
  int toneHz = 440;
};

class RtspServerProcess {
 public:
  static constexpr const char* kPython = "/usr/bin/python3";

  static std::string scriptPath() {
#if defined(VOXA_RTSP_TEST_SERVER)
    return VOXA_RTSP_TEST_SERVER;
#elif defined(VOXA_SOURCE_DIR)
    return std::string(VOXA_SOURCE_DIR) + "/tests/support/rtsp_test_server.py";
#else
#error "define VOXA_RTSP_TEST_SERVER or VOXA_SOURCE_DIR to use rtsp_server_process.h"
#endif
  }

  // Whether the server can run here; checked once per test program by importing the bindings.
  static bool available() {
    static const bool result = [] {
      if (::access(kPython, X_OK) != 0 || !std::filesystem::exists(scriptPath())) return false;
      p2p::testing::ChildProcess check(
          {kPython, "-c",
           "import gi; gi.require_version('Gst', '1.0'); gi.require_version('GstRtspServer', '1.0'); "
           "from gi.repository import Gst, GstRtspServer"},
          p2p::testing::ChildOptions{"/dev/null", SIGKILL});
      return check.wait(15000) == 0;
    }();
    return result;
  }

  explicit RtspServerProcess(const RtspServerOptions& options) : options_(options) {
    std::string pattern = (std::filesystem::temp_directory_path() / "voxa_rtsp_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;  // mkdtemp makes it 0700
    folder_ = pattern;

    std::vector<std::string> argv = {kPython,
                                     scriptPath(),
                                     "--port",
                                     std::to_string(options.port),
                                     "--mount",
                                     options.mount,
                                     "--size",
                                     std::to_string(options.width) + "x" + std::to_string(options.height),
                                     "--fps",
                                     std::to_string(options.fps),
                                     "--keyint",
                                     std::to_string(options.keyint),
                                     "--bitrate",
                                     std::to_string(options.bitrateKbps),
                                     "--video",
                                     options.video,
                                     "--audio",
                                     options.audio,
                                     "--tone-hz",
                                     std::to_string(options.toneHz)};
    if (!options.user.empty()) {
      // The password goes through a private file: argv is readable by every user.
      const std::string file = folder_ + "/password";
      if (!writePrivateFile(file, options.password + "\n")) return;
      argv.insert(argv.end(), {"--user", options.user, "--password-file", file});
      if (options.basic) argv.push_back("--basic");
    }
    if (options.intraRefresh) argv.push_back("--intra-refresh");

    child_ = std::make_unique<p2p::testing::ChildProcess>(
        argv, p2p::testing::ChildOptions{folder_ + "/server.log", SIGKILL});
    // The first start of GStreamer in a fresh home builds its plugin registry, hence the margin.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const std::optional<std::string> line = child_->readLine(static_cast<int>(left.count()));
      if (!line) break;
      if (line->rfind("READY ", 0) == 0) {
        url_ = line->substr(6);
        break;
      }
    }
    const size_t colon = url_.rfind(':');
    const size_t slash = colon == std::string::npos ? colon : url_.find('/', colon);
    if (slash == std::string::npos) {
      url_.clear();
      stop();
      return;
    }
    port_ = static_cast<uint16_t>(std::stoi(url_.substr(colon + 1, slash - colon - 1)));
  }

  ~RtspServerProcess() {
    stop();
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  RtspServerProcess(const RtspServerProcess&) = delete;
  RtspServerProcess& operator=(const RtspServerProcess&) = delete;

  // Empty when the server did not come up; log() then says why.
  const std::string& url() const { return url_; }
  // url() with user:password@ for clients that take credentials in the URL (ffprobe).
  std::string urlWithCredentials() const {
    if (url_.empty() || options_.user.empty()) return url_;
    const std::string scheme = "rtsp://";
    return scheme + percentEncode(options_.user) + ":" + percentEncode(options_.password) + "@" +
           url_.substr(scheme.size());
  }
  uint16_t port() const { return port_; }
  int pid() const { return child_ ? child_->pid() : -1; }
  const RtspServerOptions& options() const { return options_; }
  bool running() { return !url_.empty() && child_ && child_->running(); }

  // Freezes the server (SIGSTOP): connections stay open but nothing is sent or answered.
  // Returns once the process is stopped.
  bool pause() { return running() && ::kill(child_->pid(), SIGSTOP) == 0 && waitForState(true); }
  bool resume() { return running() && ::kill(child_->pid(), SIGCONT) == 0 && waitForState(false); }

  // SIGTERM, then SIGKILL after 5 s; returns the exit status (0 after a clean SIGTERM), nullopt
  // when it never started. The port is free again when this returns.
  std::optional<int> stop() {
    if (!child_) return std::nullopt;
    child_->signalAndWait(SIGTERM, 0);
    // A paused server holds the SIGTERM until it runs again.
    std::optional<int> status = child_->signalAndWait(SIGCONT, 5000);
    if (!status) status = child_->signalAndWait(SIGKILL, 5000);
    return status;
  }

  // What the server wrote on its standard error, for failure messages.
  std::string log() const {
    std::ifstream in(folder_ + "/server.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  static bool writePrivateFile(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok;
  }

  static std::string percentEncode(const std::string& text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
      const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              c == '-' || c == '.' || c == '_' || c == '~';
      if (unreserved) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  }

  // Waits up to 2 s for the process to be stopped (state T) or not.
  bool waitForState(bool stopped) const {
    const std::string statPath = "/proc/" + std::to_string(child_->pid()) + "/stat";
    for (int i = 0; i < 400; ++i) {
      std::ifstream in(statPath);
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The state follows the command name, which is in parentheses and may hold spaces.
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size()) return false;
      if ((stat[close + 2] == 'T') == stopped) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  RtspServerOptions options_;
  std::string folder_;
  std::unique_ptr<p2p::testing::ChildProcess> child_;
  std::string url_;
  uint16_t port_ = 0;
};

}  // namespace voxa::testing
