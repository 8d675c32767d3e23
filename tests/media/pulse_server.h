// A private PulseAudio server for one test: its own runtime and home folders, one null sink, no
// other modules; killed and removed with the object. Works as root too (the server only warns).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace voxa::testing {

// Points this process's PulseAudio clients (and the tools it starts) at files under `folder`
// (cookie, runtime and state), so no test touches the user's own PulseAudio files.
void isolatePulseClients(const std::string& folder);

class PulseServer {
 public:
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // True once the server answers on its socket.
  bool ready() const { return ready_; }
  // "unix:<socket>", for clients and for the tools' --server.
  const std::string& address() const { return address_; }
  // The null sink's monitor source.
  static constexpr const char* kMonitor = "voxa_test.monitor";
  // Why the server is not ready (its log).
  std::string log() const;

 private:
  std::string folder_;
  std::string address_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Records the monitor of `server` as 8 kHz mono 16-bit samples with parec while alive.
class MonitorRecorder {
 public:
  explicit MonitorRecorder(const PulseServer& server);
  ~MonitorRecorder();  // stops parec
  // True once parec is connected and recording.
  bool started() const { return started_; }
  // Waits (10 s at most) until `seconds` of sound are recorded, stops parec and returns every
  // sample it recorded.
  std::vector<int16_t> stop(double seconds);

 private:
  const PulseServer& server_;
  std::string file_;
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace voxa::testing
