// What the kernel reports about another process: CPU time (utime + stime of /proc/PID/stat, all
// threads together) and resident memory (VmRSS of /proc/PID/status). The parsers take the files'
// text, so they can be checked on a line written by hand.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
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

inline std::optional<uint64_t> processRssKib(pid_t pid) {
  return parseStatusRssKib(readProcFile(pid, "status"));
}

}  // namespace voxa::bench
