// What both device programs do as processes: end on SIGINT or SIGTERM, and read a code from
// standard input when a camera line says code-file=-.
#pragma once

#include <optional>
#include <string>

namespace voxa::device {

// Main thread, once. SIGINT and SIGTERM ask the program to stop; SIGPIPE is ignored.
void installStopSignals();
// Any thread. Whether a stop signal came.
bool stopRequested();
// Main thread. The next line of standard input without its line break, or nothing at its end.
std::optional<std::string> nextStdinLine();

}  // namespace voxa::device
