// Reading a camera's identity from the files that hold it, so that no secret needs to appear on a
// command line: the registration secret, the security code, and the checks a DID must pass.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace voxa::device {

// Parse outcome: the value, or a message naming the offending setting.
template <typename T>
struct Parsed {
  std::optional<T> value;
  std::string error;
};

template <typename T>
Parsed<T> parseFailure(std::string message) {
  return Parsed<T>{std::nullopt, std::move(message)};
}

using Secret = std::array<uint8_t, 32>;

// Supplies the next line of standard input (without its line break), or nothing at its end.
using LineSource = std::function<std::optional<std::string>()>;

// Any thread. Parses 64 hexadecimal digits into a 32-byte secret.
Parsed<Secret> parseSecretHex(const std::string& text);

// Any thread. Reads a secret file: exactly 32 raw bytes, 64 hexadecimal digits, or the rendezvous
// server's secrets file ("DID <64 hex digits>" per line, '#' comments), whose line for `did` is taken.
Parsed<Secret> readSecretFile(const std::string& path, const std::string& did);

// Calling thread. The first line of `path` without its line break (a code, a user:password pair);
// "-" takes the next line from `stdinLine`. Fails on an unreadable file or when standard input has
// no line left; an empty line is the caller's to judge.
Parsed<std::string> readFirstLine(const std::string& path, const LineSource& stdinLine);

// Any thread. The whole file, or nothing when it cannot be read.
std::optional<std::string> readWholeFile(const std::string& path);

// Any thread. 1 to 23 characters of upper-case letters, digits and '-'.
bool isValidDid(const std::string& did);

}  // namespace voxa::device
