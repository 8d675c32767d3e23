/*
 * Turns stop signals into a flag the program polls, as a handler may do little more than set one,
 * and reads standard input by line.
 */
#include "device/program_signals.h"

#include <csignal>
#include <iostream>

namespace voxa::device {
namespace {

volatile std::sig_atomic_t stopSignalled = 0;

void onStopSignal(int) { stopSignalled = 1; }

}  // namespace

void installStopSignals() {
  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

bool stopRequested() { return stopSignalled != 0; }

std::optional<std::string> nextStdinLine() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  // getline removes only the '\n', so CRLF input would otherwise leave '\r' in the code.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace voxa::device
