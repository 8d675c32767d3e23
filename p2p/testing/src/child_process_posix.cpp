/*
 * Forks and executes a program, then follows it through the pid and the read end of a pipe on its
 * standard output, both set by the constructor. wait() is the one place that reaps the child; it
 * keeps the status in exitStatus_, on which running(), signalAndWait() and the destructor rely.
 * readLine() gathers raw chunks in buffered_ and cuts lines from them.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "p2p/testing/child_process.h"

namespace p2p::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, ChildOptions{}) {}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
  int fds[2];
  // Close-on-exec leaves the child only its dup2 copy, so no stray write end keeps the pipe from
  // reporting end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  // Opened here, where a failure leaves the child on the parent's standard error.
  const int errFd = options.stderrFile.empty()
                        ? -1
                        : open(options.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t parent = getpid();
  // Built before fork(), because allocating memory in the child of a multi-threaded process could
  // deadlock.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (options.parentDeathSignal != 0) {
      prctl(PR_SET_PDEATHSIG, options.parentDeathSignal);
      if (getppid() != parent) _exit(127);  // the parent ended before the signal was armed
    }
    dup2(fds[1], STDOUT_FILENO);
    if (errFd >= 0) dup2(errFd, STDERR_FILENO);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  if (errFd >= 0) close(errFd);
  if (pid < 0) {
    close(fds[0]);
    return;
  }
  pid_ = pid;
  stdoutFd_ = fds[0];
}

ChildProcess::~ChildProcess() {
  if (running()) signalAndWait(SIGKILL, 5000);
  if (stdoutFd_ >= 0) close(stdoutFd_);
}

bool ChildProcess::running() { return pid_ > 0 && !wait(0).has_value(); }

std::optional<std::string> ChildProcess::readLine(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (const size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (stdoutFd_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd pfd{stdoutFd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[512];
    const ssize_t n = read(stdoutFd_, chunk, sizeof chunk);
    // At end of file an unfinished last line stays in buffered_ and is not returned.
    if (n <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<int> ChildProcess::wait(int timeoutMs) {
  if (exitStatus_) return exitStatus_;
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitStatus_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<int> ChildProcess::signalAndWait(int signal, int timeoutMs) {
  // A reaped pid may already belong to another process, so no signal goes out once the status is
  // known.
  if (exitStatus_) return exitStatus_;
  if (pid_ > 0) kill(pid_, signal);
  return wait(timeoutMs);
}

}  // namespace p2p::testing
