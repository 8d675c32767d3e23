/*
 * Decides what a slot's box, its tooltip and the status bar show for a text from the core. Both
 * view functions return the text alone when they do not recognise it, and otherwise add one full
 * sentence, prefixed with the slot's name, for tooltip and status bar alike.
 */
#include "app/gui/slot_text_view.h"

#include <regex>

#include "p2p/p2p_api.h"

namespace voxa::gui {

namespace {

constexpr const char* kRecordingError = "R:Error";

std::string slotName(int slot) { return "Device" + std::to_string(slot); }

}  // namespace

// The empty default matters: viewStatus takes it as an unknown code and adds no explanation.
std::string transportErrorMeaning(int code) {
  switch (code) {
    case P2P_ERROR_NOT_INITIALIZED:
      return "the P2P transport is not initialised";
    case P2P_ERROR_ALREADY_INITIALIZED:
      return "the P2P transport was initialised twice";
    case P2P_ERROR_TIME_OUT:
      return "time-out";
    case P2P_ERROR_INVALID_ID:
      return "malformed DID";
    case P2P_ERROR_INVALID_PARAMETER:
      return "invalid parameter";
    case P2P_ERROR_DEVICE_NOT_ONLINE:
      return "device offline (not registered with the server)";
    case P2P_ERROR_INIT_STRING:
      return "malformed initialisation string";
    case P2P_ERROR_SERVER_UNREACHABLE:
      return "server unreachable (no server answered within 3 s)";
    case P2P_ERROR_NO_PATH:
      return "no path to the device (neither direct nor relayed)";
    case P2P_ERROR_MAX_SESSIONS:
      return "too many sessions open";
    case P2P_ERROR_INVALID_SESSION_HANDLE:
      return "no such session";
    case P2P_ERROR_SESSION_CLOSED_REMOTE:
      return "the device closed the session";
    case P2P_ERROR_SESSION_CLOSED_TIMEOUT:
      return "session lost (the device fell silent)";
    case P2P_ERROR_SESSION_CLOSED_CALLED:
      return "the session was closed on this side";
    case P2P_ERROR_AUTH_REFUSED:
      return "device registration refused by the server";
    case P2P_ERROR_SOCKET:
      return "no local UDP socket could be opened";
    case P2P_ERROR_AUTHENTICATION:
      return "the security code did not match the device's";
    case P2P_ERROR_AUTH_LOCKED:
      return "the device refuses security codes for now (too many wrong ones)";
    default:
      return {};
  }
}

SlotTextView viewRecordingTime(int slot, const std::string& text) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. For
  // slot 2, "R:Error (disk full)" gives the box "R:Error" and the tooltip "Device2: R:Error (disk
  // full)".
  if (text.rfind(kRecordingError, 0) != 0) return {text, {}, {}};
  const std::string whole = slotName(slot) + ": " + text;
  return {kRecordingError, whole, whole};
}

SlotTextView viewStatus(int slot, const std::string& text, bool retrying) {
  // Compiled once, on the first call. The first ".*" is greedy, so with several bracketed codes
  // the last one counts: "Failed (-1) again (-2)" yields -2. Text may follow the bracket.
  static const std::regex coded(R"(^Failed.*\((-\d+)\).*$)");
  std::smatch match;
  if (!std::regex_match(text, match, coded)) return {text, {}, {}};
  const int code = std::stoi(match[1].str());
  const std::string meaning = transportErrorMeaning(code);
  if (meaning.empty()) return {text, {}, {}};
  // The text is kept whole and the code repeated, as in "Device3: Failed (-N) -N = meaning.".
  std::string whole = slotName(slot) + ": " + text + " " + std::to_string(code) + " = " + meaning + ".";
  if (retrying) whole += " The slot retries by itself every 5-10 s until Stop.";
  return {text, whole, whole};
}

}  // namespace voxa::gui
