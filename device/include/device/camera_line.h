// The one-line camera description both device programs take ("did=…,secret-file=…,code-file=…"):
// splitting it, the keys every camera has, and the checks once the line is read. Each program adds
// the keys of its own source on top.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/camera_settings.h"
#include "device/identity_files.h"

namespace voxa::device {

// One key with its value, or a bare flag (no '=').
using SpecItem = std::pair<std::string, std::optional<std::string>>;

// Any thread. "a=1,b,c=x" into its items; empty items are skipped.
std::vector<SpecItem> splitSpec(const std::string& spec);

// Any thread. A whole number within [min, max], or nothing.
std::optional<long> parseInteger(const std::string& text, long min, long max);
// Any thread. A number of seconds above 0 and at most a day, or nothing.
std::optional<double> parseSeconds(const std::string& text);
// Any thread. "WxH" within 16x16 .. 1920x1080, even numbers.
Parsed<Resolution> parseResolution(const std::string& text);

// A camera line being read.
struct CameraSpecReader {
  CameraSettings* camera = nullptr;  // the caller's, filled in
  std::string secretFile;            // read once the DID is known
  bool haveSecret = false;
  bool haveCode = false;

  // Calling thread. Applies one of the keys every camera takes: did, secret, secret-file,
  // code-file, identity, backlog-kib, delay-ms, port, relay-only. Nothing when `key` is none of
  // them; otherwise "" or the error message.
  std::optional<std::string> apply(const std::string& key, const std::optional<std::string>& value,
                                   const LineSource& stdinLine);
  // Calling thread. Reads the secret file and checks that DID, secret and code were given; "" or
  // the error message, prefixed by `option`.
  std::string finish(const std::string& option);
};

}  // namespace voxa::device
