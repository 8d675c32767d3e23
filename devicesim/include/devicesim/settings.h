// Settings of one simulated camera (one DID) and of the devicesim program, with their parsers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/camera_settings.h"
#include "device/camera_line.h"
#include "device/identity_files.h"

namespace voxa::devicesim {

using device::AudioCoding;
using device::CameraSettings;
using device::kIdentitySize;
using device::kMaxFps;
using device::kMaxHeight;
using device::kMaxSessionsPerDevice;
using device::kMaxWidth;
using device::LineSource;
using device::Parsed;
using device::parseResolution;
using device::parseSecretHex;
using device::Resolution;

// Misbehaviours a test can switch on: the session's, and those of the simulated picture source.
struct FaultSettings : device::SessionFaults {
  bool shortStartCodes = false;
  int slicesPerPicture = 1;
  bool seiAndAud = false;
  double resolutionChangeAtS = 0;
  Resolution resolutionChangeTo;  // zero: half the configured size

  // Names of the switches that are on, for the event log.
  std::string describe() const;
};

// One simulated camera: what every served camera has, plus its synthetic picture and tone.
struct DeviceSettings : CameraSettings {
  int keyInterval = 50;  // frames between key frames
  std::string h264File;  // when set, loops this Annex-B file instead of the synthetic scene
  int toneHz = 440;
  // The live encoder keeps its quality setting instead of following the path's estimated rate.
  bool fixedRate = false;
  uint32_t maxBitrate = 8'000'000;  // bits per second the encoder never exceeds
  FaultSettings faults;
};

// Calling thread. Parses one --device value: comma-separated key=value pairs and bare flags (see
// usageText()). Files named by secret-file= and code-file= are read here; code-file=- takes the
// next line from `stdinLine`, so codes need not appear on the command line.
Parsed<DeviceSettings> parseDeviceSpec(const std::string& spec, const LineSource& stdinLine);

struct ProgramSettings {
  std::string initString;  // transport initialisation string
  double durationS = 0;    // 0: run until SIGINT/SIGTERM
  std::vector<DeviceSettings> devices;
};

// Calling thread. Parses the program's arguments (argv[1..]); `stdinLine` supplies lines for
// code-file=- on demand. help is set when --help was given (settings then hold no value and no error).
struct CommandLine {
  Parsed<ProgramSettings> settings;
  bool help = false;
};
CommandLine parseCommandLine(const std::vector<std::string>& args, const LineSource& stdinLine);

// The text of devicesim --help.
std::string usageText();

}  // namespace voxa::devicesim
