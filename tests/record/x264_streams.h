// Camera-like streams from the real libx264 run by ffmpeg (its test pattern, one picture a frame,
// handed out in decode order the way a camera sends them), and a checksum of a file's bytes.
#pragma once

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "device/annexb.h"
#include "recording_test_support.h"

extern "C" {
#include <libavutil/md5.h>
}

namespace voxa::record::testing {

// `count` pictures encoded with `x264Options` (e.g. "-bf 0"; empty: the default preset, which uses
// B-frames), each stamped `gapsMs[i % size]` after the one before it in decode order, starting at
// `firstTimestampMs`. The encoder's own stream is left in `folder` as `name`.h264. Its thread count
// is fixed: libx264's bytes depend on it, and by default it follows the machine's core count.
inline std::vector<StreamFrame> x264Stream(const TempFolder& folder, const std::string& name,
                                           const std::string& x264Options, int count,
                                           const std::vector<uint32_t>& gapsMs = {40},
                                           uint32_t firstTimestampMs = 5000) {
  const std::string path = folder.file(name + ".h264");
  const CommandResult made =
      runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v " +
                 std::to_string(count) + " -pix_fmt yuv420p -c:v libx264 -threads 3 -g 25 " + x264Options +
                 " -f h264 '" + path + "' 2>&1");
  std::vector<StreamFrame> frames;
  if (made.status != 0) {
    std::fprintf(stderr, "ffmpeg: %s\n", made.output.c_str());
    return frames;
  }
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto units = device::groupAccessUnits(device::splitNalUnits(bytes.data(), bytes.size()));
  uint32_t timestamp = firstTimestampMs;
  for (size_t i = 0; i < units.size(); ++i) {
    StreamFrame frame;
    frame.accessUnit = device::buildAccessUnit(units[i], device::AccessUnitLayout{}, &frame.key);
    if (i > 0) timestamp += gapsMs[i % gapsMs.size()];
    frame.timestampMs = timestamp;
    frames.push_back(std::move(frame));
  }
  return frames;
}

// MD5 of a whole file, in hex.
inline std::string fileMd5(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint8_t digest[16];
  av_md5_sum(digest, bytes.data(), bytes.size());
  std::string hex;
  char two[3];
  for (uint8_t b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

}  // namespace voxa::record::testing
