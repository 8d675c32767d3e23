// What the kernel reports about another process: CPU time (utime + stime of /proc/PID/stat, all
// threads together) and resident memory (VmRSS of /proc/PID/status). The parsers take the files'
// text, so they can be checked on a line written by hand.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace voxa::bench {

// utime + stime in clock ticks from the one line of /proc/PID/stat. The command name (field 2)
// is in parentheses and may itself hold blanks and ')', so fields are counted from the last ')':
// after it come state (field 3) ... utime (field 14), stime (field 15).
inline std::optional<uint64_t> parseStatCpuTicks(std::string_view line) {
  const size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream fields{std::string(line.substr(close + 1))};
  std::string field;
  uint64_t utime = 0;
  uint64_t stime = 0;
  for (int number = 3; number <= 15; ++number) {
    if (!(fields >> field)) return std::nullopt;
    if (number == 14 || number == 15) {
      size_t used = 0;
      uint64_t value = 0;
      try {
        value = std::stoull(field, &used);
      } catch (...) {
        return std::nullopt;
      }
      if (used != field.size()) return std::nullopt;
      (number == 14 ? utime : stime) = value;
    }
  }
  return utime + stime;
}

// VmRSS in KiB from the text of /proc/PID/status ("VmRSS:\t   12345 kB").
inline std::optional<uint64_t> parseStatusRssKib(std::string_view text) {
  constexpr std::string_view kKey = "\nVmRSS:";
  const std::string padded = "\n" + std::string(text);
  const size_t at = padded.find(kKey);
  if (at == std::string::npos) return std::nullopt;
  std::istringstream fields{padded.substr(at + kKey.size())};
  uint64_t kib = 0;
  std::string unit;
  if (!(fields >> kib >> unit) || unit != "kB") return std::nullopt;
  return kib;
}

inline std::string readProcFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// CPU seconds `pid` has used so far (all its threads); nullopt when it is gone.
inline std::optional<double> processCpuSeconds(pid_t pid) {
  const auto ticks = parseStatCpuTicks(readProcFile(pid, "stat"));
  if (!ticks) return std::nullopt;
  return static_cast<double>(*ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Nanoseconds a thread waited on a run queue for a CPU: the second field of
// /proc/PID/task/TID/schedstat ("on-CPU-ns waiting-ns timeslices").
inline std::optional<uint64_t> parseSchedstatWaitNs(std::string_view line) {
  std::istringstream fields{std::string(line)};
  uint64_t onCpu = 0;
  uint64_t waiting = 0;
  uint64_t slices = 0;
  if (!(fields >> onCpu >> waiting >> slices)) return std::nullopt;
  return waiting;
}

// Seconds all threads of `pid` have waited for a CPU while runnable: how much a busy machine held
// the process back.
inline double processRunQueueWaitSeconds(pid_t pid) {
  uint64_t total = 0;
  std::error_code error;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream in(task.path() / "schedstat");
    std::string line;
    std::getline(in, line);
    total += parseSchedstatWaitNs(line).value_or(0);
  }
  return static_cast<double>(total) / 1e9;
}

// The number of threads `pid` runs (0 when it is gone).
inline size_t processThreadCount(pid_t pid) {
  std::error_code error;
  size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++count;
  return count;
}

inline std::optional<uint64_t> processRssKib(pid_t pid) {
  return parseStatusRssKib(readProcFile(pid, "status"));
}

}  // namespace voxa::bench
