// A child process with its standard output on a pipe, for tests that must kill a real process.
#ifndef VOXA_P2P_TESTING_CHILD_PROCESS_H
#define VOXA_P2P_TESTING_CHILD_PROCESS_H

#include <optional>
#include <string>
#include <vector>

namespace p2p::testing {

// What a child gets beyond its arguments.
struct ChildOptions {
  // Its standard error goes to this file (created or truncated); empty: the parent's.
  std::string stderrFile;
  // Sent to the child when the thread that started it ends (so a killed benchmark leaves no
  // servers behind); 0: none.
  int parentDeathSignal = 0;
};

// Not thread-safe; owned by one test thread. The destructor kills (SIGKILL) and reaps the child.
class ChildProcess {
 public:
  // Starts argv[0] with the arguments; running() is false when it could not start.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running();
  // The next line of the child's standard output, waiting up to timeoutMs; nullopt on time-out/EOF.
  std::optional<std::string> readLine(int timeoutMs);
  // Sends `signal`; then waits up to timeoutMs for the exit. Returns the exit status (the signal
  // number + 128 when it was killed), or nullopt when it did not end in time.
  std::optional<int> signalAndWait(int signal, int timeoutMs);
  // Waits up to timeoutMs for the exit without a signal.
  std::optional<int> wait(int timeoutMs);
  // The child's process id (for /proc), -1 when it did not start.
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int stdoutFd_ = -1;
  std::string buffered_;
  std::optional<int> exitStatus_;
};

}  // namespace p2p::testing

#endif  // VOXA_P2P_TESTING_CHILD_PROCESS_H
