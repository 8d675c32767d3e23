// Names and creation of recording files, and the rotation-minutes setting as the user typed it.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "record/mp4_writer.h"

namespace voxa::record {

// Longest path the platform lets a program create, in characters.
#ifdef _WIN32
constexpr size_t kMaxRecordingPath = 259;
#else
constexpr size_t kMaxRecordingPath = 4095;
#endif

// Collision suffixes tried after the plain name (_2 up to this number).
constexpr int kMaxNameSuffix = 99;

// Any thread: the decimal value of a RecTime text read as C's atoi reads it: leading spaces
// skipped, an optional sign, digits up to the first other character; 0 without digits. Values
// beyond the int range come out as INT_MIN / INT_MAX.
int parseRotationMinutes(const std::string& text);

// Any thread: the path of slot `slot`'s recording made at local time `local` in `folder`, with the
// collision suffix `suffix` (1: none, 2: "_2", ...); nothing when it would exceed `maxPath` characters.
std::optional<std::string> recordingFilePath(const std::string& folder, int slot, const std::tm& local,
                                             int suffix, size_t maxPath = kMaxRecordingPath);

// Outcome of creating a recording file.
struct CreatedFile {
  std::unique_ptr<Mp4Writer> writer;  // null on failure
  std::string error;                  // why there is no file
};

// Calling thread: creates slot `slot`'s recording file for local time `local` in `folder`; a name
// already in use gets the next suffix, so no file is ever replaced.
CreatedFile createRecordingFile(const std::string& folder, int slot, const std::tm& local,
                                size_t maxPath = kMaxRecordingPath);

}  // namespace voxa::record
