// Command line of voxa2cli, the channel core's console front end.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace voxa::app::cli {

struct CliOptions {
  enum class Mode { Run, Config, Help };
  Mode mode = Mode::Run;
  // Run
  std::vector<int> slots{1, 2, 3, 4};  // slots to start, each once, in slot order
  std::vector<int> recordSlots;        // slots recorded from the moment they stream, in slot order
  double seconds = 0;                  // 0: until Ctrl-C or SIGTERM
  std::string initString;              // transport initialisation string
  // Both
  std::string settingsFolder;  // empty: the user's own settings
  // Config
  int configSlot = 0;
  std::optional<std::string> did;
  std::optional<std::string> minutes;
  std::optional<std::string> folder;
};

struct ParsedCli {
  CliOptions options;
  std::string error;  // empty when the arguments were understood
};

// Any thread. Parses argv[1..]; `defaultInitString` is the build's initialisation string.
ParsedCli parseCli(const std::vector<std::string>& args, const std::string& defaultInitString);

// The text of --help.
std::string cliUsage();

}  // namespace voxa::app::cli
