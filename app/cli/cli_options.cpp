/*
 * Turns the arguments after the program name into options, or into an error text for the first
 * problem met. A leading "config" fixes the mode before the loop, and the mode then decides which
 * options are accepted. Apart from help, each option consumes the next argument as its value.
 * Rules that span several options are checked after the loop, so their order on the command line
 * does not matter. Nothing is printed here: the caller looks at the error first and then at the
 * mode.
 */
#include "cli_options.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace voxa::app::cli {

namespace {

// Slots "1,3" → {1, 3}; empty on a bad list.
std::vector<int> parseSlots(const std::string& text) {
  std::vector<int> slots;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) {
    // One bad item empties the whole list, which callers report as an error: "1,12" and "1,,3"
    // both give {}.
    if (item.size() != 1 || item[0] < '1' || item[0] > '4') return {};
    const int slot = item[0] - '0';
    // Duplicates are dropped here and the order is settled by the sort, so "3,1,3" becomes {1, 3}.
    if (std::find(slots.begin(), slots.end(), slot) == slots.end()) slots.push_back(slot);
  }
  std::sort(slots.begin(), slots.end());
  return slots;
}

std::optional<double> parseSeconds(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // Empty text needs its own test, since strtod would report 0 with nothing left over. The negated
  // comparison also rejects NaN, which a plain value < 0 would let through; "5s" fails on the
  // leftover "s".
  if (text.empty() || *end != '\0' || !(value >= 0)) return std::nullopt;
  return value;
}

}  // namespace

ParsedCli parseCli(const std::vector<std::string>& args, const std::string& defaultInitString) {
  ParsedCli parsed;
  CliOptions& o = parsed.options;
  // Set before the loop so that --init can replace it.
  o.initString = defaultInitString;
  size_t i = 0;
  if (!args.empty() && args[0] == "config") {
    o.mode = CliOptions::Mode::Config;
    i = 1;
  }
  const auto fail = [&parsed](const std::string& message) {
    parsed.error = message;
    return parsed;
  };
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help ends parsing at once, so later arguments go unchecked, but errors before it still win.
    if (arg == "--help" || arg == "-h") {
      o.mode = CliOptions::Mode::Help;
      return parsed;
    }
    // The value is taken as it stands, even with leading dashes: "--slots --help" is a bad slot
    // list, not a call for help.
    if (i + 1 >= args.size()) return fail("missing value after " + arg);
    const std::string& value = args[++i];
    const bool config = o.mode == CliOptions::Mode::Config;
    if (arg == "--settings") {
      o.settingsFolder = value;
    } else if (!config && arg == "--slots") {
      o.slots = parseSlots(value);
      if (o.slots.empty()) return fail("--slots takes slot numbers 1 to 4, comma separated");
    } else if (!config && arg == "--record") {
      o.recordSlots = parseSlots(value);
      if (o.recordSlots.empty()) return fail("--record takes slot numbers 1 to 4, comma separated");
    } else if (!config && arg == "--seconds") {
      const auto seconds = parseSeconds(value);
      if (!seconds) return fail("--seconds takes a number of seconds, 0 or more");
      o.seconds = *seconds;
    } else if (!config && arg == "--init") {
      o.initString = value;
    } else if (config && arg == "--slot") {
      const auto slots = parseSlots(value);
      // The default configSlot of 0 is no valid slot, so the check after the loop can read it as
      // "not given".
      if (slots.size() != 1) return fail("--slot takes one slot number, 1 to 4");
      o.configSlot = slots[0];
    } else if (config && arg == "--did") {
      // Stored as given; an option left out stays unset, and writeConfig then keeps that setting's
      // stored value.
      o.did = value;
    } else if (config && arg == "--minutes") {
      o.minutes = value;
    } else if (config && arg == "--folder") {
      o.folder = value;
    } else {
      return fail("unknown option " + arg);
    }
  }
  if (o.mode == CliOptions::Mode::Config && o.configSlot == 0) return fail("config needs --slot");
  for (int slot : o.recordSlots) {
    // With "--slots 1,2 --record 3" this fails on slot 3; without --slots all four slots start, so
    // any valid --record list passes.
    if (std::find(o.slots.begin(), o.slots.end(), slot) == o.slots.end())
      return fail("--record names slot " + std::to_string(slot) + ", which --slots does not start");
  }
  return parsed;
}

std::string cliUsage() {
  return "usage: voxa2cli [--slots 1,2,3,4] [--record 1,2] [--seconds N] [--init STRING] [--settings DIR]\n"
         "       voxa2cli config --slot N [--did DID] [--minutes M] [--folder DIR] [--settings DIR]\n"
         "\n"
         "Runs the given slots with the per-user settings (or those kept in DIR) and prints one line\n"
         "per change of a slot's status or statistics. Ctrl-C or SIGTERM stops; --seconds stops\n"
         "after N seconds. --init replaces the built-in transport initialisation string.\n"
         "--record records those slots into MP4 files (folder and minutes from the settings) from the\n"
         "moment each streams, and again after every reconnection; the recording time is printed.\n"
         "config writes one slot's settings; the security code is read as one line from standard\n"
         "input (an empty line keeps the stored code).\n";
}

}  // namespace voxa::app::cli
