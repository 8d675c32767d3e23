/*
 * Reads a camera's option text into its settings. splitSpec cuts the text at commas into keys with
 * optional values, CameraSpecReader::apply checks and stores one item at a time, and finish runs
 * after the last item to check what is required. Values out of range are refused, not clamped, and
 * problems come back as text for the user.
 */
#include "device/camera_line.h"

#include <charconv>
#include <sstream>

namespace voxa::device {

// The text did=A,,relay-only gives did with the value A and relay-only with no value; the empty
// item is skipped.
std::vector<SpecItem> splitSpec(const std::string& spec) {
  std::vector<SpecItem> items;
  std::istringstream in(spec);
  for (std::string item; std::getline(in, item, ',');) {
    if (item.empty()) continue;
    // Only the first '=' splits, so a=b=c has the value b=c. An item a= has an empty value, which
    // is not the same as none.
    const auto eq = item.find('=');
    items.emplace_back(item.substr(0, eq), eq == std::string::npos
                                               ? std::nullopt
                                               : std::optional<std::string>(item.substr(eq + 1)));
  }
  return items;
}

std::optional<long> parseInteger(const std::string& text, long min, long max) {
  long value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it cannot use, so ptr != end refuses text such as 12x.
  if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max) return std::nullopt;
  return value;
}

std::optional<double> parseSeconds(const std::string& text) {
  if (text.empty()) return std::nullopt;
  size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (...) {
    return std::nullopt;
  }
  // Writing !(value > 0) also refuses NaN, which stod accepts; the upper bound is one day and
  // refuses infinity.
  if (used != text.size() || !(value > 0) || value > 86400) return std::nullopt;
  return value;
}

Parsed<Resolution> parseResolution(const std::string& text) {
  // A second x, as in 640x360x2, ends up in the height text and fails there.
  const auto x = text.find('x');
  if (x == std::string::npos) return parseFailure<Resolution>("expects WIDTHxHEIGHT, e.g. 640x360");
  const auto width = parseInteger(text.substr(0, x), 16, kMaxWidth);
  const auto height = parseInteger(text.substr(x + 1), 16, kMaxHeight);
  if (!width || !height) return parseFailure<Resolution>("expects WIDTHxHEIGHT from 16x16 to 1920x1080");
  if (*width % 2 != 0 || *height % 2 != 0) return parseFailure<Resolution>("width and height must be even");
  return {Resolution{static_cast<int>(*width), static_cast<int>(*height)}, {}};
}

// Has three outcomes: an empty string when the item was stored, a message when its value is bad,
// and nullopt when the key is not known here.
std::optional<std::string> CameraSpecReader::apply(const std::string& key,
                                                   const std::optional<std::string>& value,
                                                   const LineSource& stdinLine) {
  CameraSettings& c = *camera;
  auto need = [&](const char* what) { return key + ": expects " + what; };
  // A missing value reads as an empty one, which the number, path and identity checks below
  // refuse.
  const std::string v = value.value_or("");
  if (key == "relay-only") {
    if (value) return key + ": is a flag and takes no value";
    c.relayOnly = true;
  } else if (key == "did") {
    if (!isValidDid(v)) return "did: expects upper-case letters, digits and '-', at most 23 characters";
    c.did = v;
  } else if (key == "secret") {
    auto parsed = parseSecretHex(v);
    if (!parsed.value) return "secret: " + parsed.error;
    c.secret = *parsed.value;
    haveSecret = true;
  } else if (key == "secret-file") {
    if (v.empty()) return need("a path");
    // Only the path is kept for now: the lookup in finish needs the DID, which may come later in
    // the text.
    secretFile = v;
    haveSecret = true;
  } else if (key == "code-file") {
    auto code = readFirstLine(v, stdinLine);
    if (!code.value) {
      if (v == "-") return "code-file=-: standard input has no line left for this device";
      return "code-file: " + code.error;
    }
    if (code.value->empty()) return "code-file: the security code is empty";
    c.securityCode = std::move(*code.value);
    haveCode = true;
  } else if (key == "identity") {
    if (v.empty() || v.size() > static_cast<size_t>(kIdentitySize)) return need("1 to 16 characters");
    c.identity = v;
  } else if (key == "backlog-kib") {
    const auto kib = parseInteger(v, 16, 65536);
    if (!kib) return need("a whole number of KiB from 16 to 65536");
    c.backlogLimitBytes = static_cast<uint32_t>(*kib) * 1024;
  } else if (key == "delay-ms") {
    const auto ms = parseInteger(v, 0, 60000);
    if (!ms) return need("a whole number of milliseconds from 0 to 60000");
    c.delayLimitMs = static_cast<uint32_t>(*ms);
  } else if (key == "port") {
    const auto port = parseInteger(v, 0, 65535);
    if (!port) return need("a UDP port from 0 to 65535");
    c.localPort = static_cast<uint16_t>(*port);
  } else {
    return std::nullopt;
  }
  return std::string();
}

// Returns an empty string when the camera is complete, otherwise a message that starts with the
// option's name.
std::string CameraSpecReader::finish(const std::string& option) {
  if (camera->did.empty()) return option + ": did= is required";
  // A secret file replaces a secret= value, whichever of the two came first.
  if (!secretFile.empty()) {
    auto secret = readSecretFile(secretFile, camera->did);
    if (!secret.value) return option + ": " + secret.error;
    camera->secret = *secret.value;
  }
  if (!haveSecret) return option + " " + camera->did + ": secret= or secret-file= is required";
  if (!haveCode) return option + " " + camera->did + ": code-file= is required";
  return "";
}

}  // namespace voxa::device
