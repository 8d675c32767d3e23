// What voxacam serves: one camera per DID, each with the source it relays (an RTSP address, a V4L2
// device or a file), read from a configuration file or from one-line camera descriptions.
#pragma once

#include <string>
#include <vector>

#include "device/camera_settings.h"
#include "device/identity_files.h"

namespace voxa::voxacam {

using device::LineSource;
using device::Parsed;

enum class SourceKind { kRtsp, kV4l2, kFile };
enum class RtspTransport { kTcp, kUdp };

struct CameraConfig : device::CameraSettings {
  std::string name;    // the configuration file's section name, or the DID
  std::string source;  // rtsp://host[:port]/path (no credentials), /dev/videoN or a file path
  SourceKind kind = SourceKind::kFile;
  RtspTransport transport = RtspTransport::kTcp;
  std::string credentialsFile;      // user:password on its first line; empty: none
  std::string user;                 // read from credentialsFile
  std::string password;             // read from credentialsFile; never printed
  uint32_t maxBitrate = 4'000'000;  // transcoded video: the encoder's highest rate (bits per second)
};

struct GatewayConfig {
  std::string initString;
  std::vector<CameraConfig> cameras;
};

// Calling thread. The program's arguments (argv[1..]): --config FILE, --camera LINE (repeatable),
// --init-string TEXT, --init-string-file FILE, --check, --help.
struct CommandLine {
  Parsed<GatewayConfig> config;
  bool check = false;
  bool help = false;
};
CommandLine parseCommandLine(const std::vector<std::string>& args, const LineSource& stdinLine);

// Calling thread. One camera from "key=value,key=value" (the keys of the configuration file).
Parsed<CameraConfig> parseCameraLine(const std::string& line, const LineSource& stdinLine);

// Calling thread. The cameras of a configuration file: "key = value" lines, '#' comments, one
// "[camera NAME]" section per camera; before the first section only init-string-file.
Parsed<GatewayConfig> parseConfigFile(const std::string& path, const LineSource& stdinLine);

// Any thread. What --check prints: one block per camera, no secret, code or password in it.
std::string describe(const GatewayConfig& config);

// The text of voxacam --help.
std::string usageText();

}  // namespace voxa::voxacam
