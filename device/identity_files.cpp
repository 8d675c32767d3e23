/*
 * Loads a device's identity from text or binary input and checks its form. Secrets come from a
 * file holding either 32 raw bytes or text, which is cut into words before the hex parser sees it;
 * single-line values come from a file or from a caller-supplied line source. Failures return as a
 * message or an empty optional.
 */
#include "device/identity_files.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

namespace voxa::device {
namespace {

std::vector<std::vector<std::string>> wordsPerLine(const std::string& content) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(content);
  for (std::string line; std::getline(in, line);) {
    // A '#' starts a comment even in the middle of a word; lines left without words are dropped,
    // so they don't count in the caller's line tests.
    if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    if (!fields.empty()) lines.push_back(std::move(fields));
  }
  return lines;
}

Parsed<Secret> secretFromHex(const std::string& path, const std::string& hex) {
  auto parsed = parseSecretHex(hex);
  if (!parsed.value) parsed.error = "secret-file " + path + ": " + parsed.error;
  return parsed;
}

}  // namespace

std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool isValidDid(const std::string& did) {
  if (did.empty() || did.size() > 23) return false;
  // The cast matters: passing a negative char to the cctype functions is undefined.
  for (char c : did) {
    if (!std::isupper(static_cast<unsigned char>(c)) && !std::isdigit(static_cast<unsigned char>(c)) &&
        c != '-')
      return false;
  }
  return true;
}

Parsed<Secret> parseSecretHex(const std::string& text) {
  // The length must match exactly, so callers strip whitespace first; it also keeps the indexing
  // below in range.
  if (text.size() != 64) return parseFailure<Secret>("expects 64 hexadecimal digits");
  Secret secret{};
  for (size_t i = 0; i < 32; ++i) {
    unsigned value = 0;
    for (size_t j = 0; j < 2; ++j) {
      const char c = text[2 * i + j];
      const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                        : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                    : -1;
      if (digit < 0) return parseFailure<Secret>("expects 64 hexadecimal digits");
      // The high digit comes first: "a7" gives 10, then 10 * 16 + 7 = 167.
      value = value * 16 + static_cast<unsigned>(digit);
    }
    secret[i] = static_cast<uint8_t>(value);
  }
  return {secret, {}};
}

Parsed<Secret> readSecretFile(const std::string& path, const std::string& did) {
  const auto content = readWholeFile(path);
  if (!content) return parseFailure<Secret>("secret-file: cannot read " + path);
  // Tested before any text parsing; a file with 64 hex digits is always longer than 32 bytes.
  if (content->size() == 32) {
    Secret secret{};
    for (size_t i = 0; i < 32; ++i) secret[i] = static_cast<uint8_t>((*content)[i]);
    return {secret, {}};
  }
  const auto lines = wordsPerLine(*content);
  // A lone word is taken as the secret without comparing `did`.
  if (lines.size() == 1 && lines[0].size() == 1) return secretFromHex(path, lines[0][0]);
  for (const auto& fields : lines) {
    // The first line naming the DID decides: if its secret is malformed, later lines are not
    // tried.
    if (fields.size() == 2 && fields[0] == did) return secretFromHex(path, fields[1]);
  }
  return parseFailure<Secret>("secret-file " + path + ": no secret for " + did);
}

Parsed<std::string> readFirstLine(const std::string& path, const LineSource& stdinLine) {
  std::optional<std::string> line;
  if (path == "-") {
    line = stdinLine ? stdinLine() : std::nullopt;
    if (!line) return parseFailure<std::string>("standard input has no line left");
  } else {
    line = readWholeFile(path);
    if (!line) return parseFailure<std::string>("cannot read " + path);
    // Without a newline, find gives npos and substr keeps the whole content; an empty file yields
    // an empty string, not an error.
    line = line->substr(0, line->find('\n'));
  }
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return {std::move(*line), {}};
}

}  // namespace voxa::device
