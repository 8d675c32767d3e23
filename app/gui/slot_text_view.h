// How a slot's texts from the core are shown: the box keeps a short text that fits it, the
// whole story goes to the box's tooltip and, when it is news, to the status bar.
#pragma once

#include <string>

namespace voxa::gui {

struct SlotTextView {
  std::string boxText;        // what the box shows
  std::string toolTip;        // empty: no tooltip
  std::string statusMessage;  // empty: the status bar is left as it is
};

// The meaning of a transport result code (negative), empty for a code the transport never returns.
std::string transportErrorMeaning(int code);

// A recording-time text: "R:Error (reason)" shows "R:Error" with the reason in tooltip and status
// bar; anything else is shown as it is.
SlotTextView viewRecordingTime(int slot, const std::string& text);

// A status text: texts ending in a transport code "(-N)" stay as they are and gain the code's
// meaning; `retrying` says the slot restarts by itself until Stop.
SlotTextView viewStatus(int slot, const std::string& text, bool retrying);

}  // namespace voxa::gui
