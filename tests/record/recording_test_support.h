// Shared pieces of the recording tests: camera-like streams made with libx264, temporary folders,
// and the real ffmpeg/ffprobe to look at the files.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "devicesim/video_source.h"
#include "temp_folder.h"

extern "C" {
#include <libavutil/log.h>
}

namespace voxa::record::testing {

// One frame as the camera sends it.
struct StreamFrame {
  std::vector<uint8_t> accessUnit;
  bool key = false;
  uint32_t timestampMs = 0;
};

struct StreamForm {
  int width = 320;
  int height = 240;
  int slices = 1;
  int startCodeBytes = 4;
  bool seiAndAud = false;
  int keyInterval = 25;
};

// `count` frames of the simulator's moving scene, 40 ms apart from `firstTimestampMs`.
inline std::vector<StreamFrame> makeStream(const StreamForm& form, int count,
                                           uint32_t firstTimestampMs = 1000) {
  device::EncoderSettings settings;
  settings.size = {form.width, form.height};
  settings.fps = 25;
  settings.keyInterval = form.keyInterval;
  settings.slices = form.slices;
  device::AccessUnitLayout layout;
  layout.startCodeBytes = form.startCodeBytes;
  layout.withSeiAndAud = form.seiAndAud;
  av_log_set_level(AV_LOG_ERROR);  // the encoder's statistics would bury the test output
  std::string error;
  auto source = devicesim::makeSceneSource(settings, layout, &error);
  std::vector<StreamFrame> frames;
  if (!source) return frames;
  for (int i = 0; i < count; ++i) {
    devicesim::FrameContext context;
    context.frameNumber = static_cast<uint64_t>(i);
    context.view = {2 * (i % 40), i % 30};
    context.clockMs = 36000000 + static_cast<uint32_t>(i) * 40;
    devicesim::VideoFrame frame;
    if (!source->next(context, i % form.keyInterval == 0, &frame)) return {};
    frames.push_back(
        {std::move(frame.accessUnit), frame.key, firstTimestampMs + static_cast<uint32_t>(i) * 40});
  }
  return frames;
}

using voxa::testing::TempFolder;

// Standard output of a shell command and its exit status.
struct CommandResult {
  std::string output;
  int status = -1;
};

inline CommandResult runCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// The frames' Annex-B bytes from index `from` (inclusive) to `to` (exclusive) as one stream file.
inline void writeElementaryStream(const std::vector<StreamFrame>& frames, size_t from, size_t to,
                                  const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  for (size_t i = from; i < to && i < frames.size(); ++i) {
    out.write(reinterpret_cast<const char*>(frames[i].accessUnit.data()),
              static_cast<std::streamsize>(frames[i].accessUnit.size()));
  }
}

// MD5 of every decoded picture of `input` (ffmpeg's framemd5), in order; `inputOptions` go before
// -i. Empty when ffmpeg reported any error. Pictures pass through with their own timestamps: by
// default ffmpeg drops a picture that lands on the same output tick as the one before, which
// happens to a camera's frames that arrived in a burst.
inline std::vector<std::string> pictureHashes(const std::string& input,
                                              const std::string& inputOptions = "") {
  const CommandResult r = runCommand("ffmpeg -nostdin -v error -xerror " + inputOptions + " -i '" + input +
                                     "' -map 0:v -fps_mode passthrough -f framemd5 - 2>&1");
  std::vector<std::string> hashes;
  if (r.status != 0) return hashes;
  for (const std::string& line : lines(r.output)) {
    if (line[0] == '#') continue;
    // Any other line is a message of the decoder: the input did not decode cleanly.
    if (std::count(line.begin(), line.end(), ',') != 5) return {};
    const size_t comma = line.rfind(',');
    hashes.push_back(line.substr(comma + 1));
  }
  return hashes;
}

inline std::vector<std::string> elementaryHashes(const std::vector<StreamFrame>& frames, size_t from,
                                                 size_t to, const std::string& scratchPath) {
  writeElementaryStream(frames, from, to, scratchPath);
  return pictureHashes(scratchPath, "-f h264");
}

// ffprobe's fields of every stream of `file`, stream after stream ("codec_name=h264", ...).
inline std::vector<std::string> streamFields(const std::string& file, const std::string& fields) {
  return lines(
      runCommand("ffprobe -v error -show_entries stream=" + fields + " -of default=nw=1 '" + file + "' 2>&1")
          .output);
}

// One ffprobe field of the first video stream (e.g. "width", "duration_ts").
inline std::string streamField(const std::string& file, const std::string& field) {
  const CommandResult r = runCommand("ffprobe -v error -select_streams v:0 -show_entries stream=" + field +
                                     " -of default=nw=1:nk=1 '" + file + "' 2>&1");
  const auto out = lines(r.output);
  return out.empty() ? std::string() : out.front();
}

// Duration of every sample of the first video stream in its time base: the gaps between decode
// times, and for the last sample what remains of the stream's duration.
inline std::vector<long long> sampleDurations(const std::string& file) {
  const CommandResult r = runCommand(
      "ffprobe -v error -select_streams v:0 -show_entries packet=dts -of csv=p=0 '" + file + "' 2>&1");
  std::vector<long long> durations;
  long long previous = -1;
  for (const std::string& line : lines(r.output)) {
    const long long dts = std::atoll(line.c_str());
    if (previous >= 0) durations.push_back(dts - previous);
    previous = dts;
  }
  if (previous >= 0) durations.push_back(std::atoll(streamField(file, "duration_ts").c_str()) - previous);
  return durations;
}

}  // namespace voxa::record::testing
