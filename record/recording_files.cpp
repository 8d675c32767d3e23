/*
 * Parses the rotation length and creates recording files named after slot and local time.
 * createRecordingFile() tries the names from recordingFilePath() with rising suffixes until one
 * can be created, and returns either a writer or an error text.
 */
#include "record/recording_files.h"

#include <cctype>
#include <climits>
#include <cstdio>

namespace voxa::record {

namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
bool isSeparator(char c) { return c == '\\' || c == '/'; }
#else
constexpr char kSeparator = '/';
bool isSeparator(char c) { return c == '/'; }
#endif

}  // namespace

// Reads a leading integer as atoi does, but saturates: "15min" gives 15, "abc" gives 0 and ten
// nines give INT_MAX.
int parseRotationMinutes(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    // Checked after each digit, so value stays far inside the range of long long.
    if (value > INT_MAX) return negative ? INT_MIN : INT_MAX;
  }
  return static_cast<int>(negative ? -value : value);
}

std::optional<std::string> recordingFilePath(const std::string& folder, int slot, const std::tm& local,
                                             int suffix, size_t maxPath) {
  char name[96];
  std::snprintf(name, sizeof name, "Video%d_%04d%02d%02d_%02d%02d%02d", slot, local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string path = folder;
  if (path.empty() || !isSeparator(path.back())) path += kSeparator;
  path += name;
  // Suffix 1 adds nothing; suffix 2 puts _2 before the extension.
  if (suffix > 1) path += "_" + std::to_string(suffix);
  path += ".mp4";
  if (path.size() > maxPath) return std::nullopt;
  return path;
}

CreatedFile createRecordingFile(const std::string& folder, int slot, const std::tm& local, size_t maxPath) {
  CreatedFile result;
  for (int suffix = 1; suffix <= kMaxNameSuffix; ++suffix) {
    const std::optional<std::string> path = recordingFilePath(folder, slot, local, suffix, maxPath);
    if (!path) {
      // Higher suffixes only lengthen the path, so trying on could not help.
      result.error = "path too long";
      return result;
    }
    std::unique_ptr<OutputFile> file;
    switch (OutputFile::create(*path, &file, &result.error)) {
      case OutputFile::CreateResult::Created:
        result.writer = std::make_unique<Mp4Writer>(std::move(file), *path);
        return result;
      case OutputFile::CreateResult::NameTaken:
        // Continues the for loop, not the switch: the next suffix is tried.
        continue;
      case OutputFile::CreateResult::Failed:
        return result;
    }
  }
  result.error = "every file name of this second is taken";
  return result;
}

}  // namespace voxa::record
