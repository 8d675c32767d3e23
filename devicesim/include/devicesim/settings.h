// Settings of one simulated camera (one DID) and of the devicesim program, with their parsers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace voxa::devicesim {

constexpr int kMaxWidth = 1920;
constexpr int kMaxHeight = 1080;
constexpr int kMaxFps = 30;
constexpr int kMaxSessionsPerDevice = 4;
constexpr int kIdentitySize = 16;

enum class AudioCoding { None, Adpcm, Pcm };

struct Resolution {
  int width = 0;
  int height = 0;
  bool operator==(const Resolution&) const = default;
};

// Misbehaviours a test can switch on, one flag each. Times are seconds; 0 means off.
struct FaultSettings {
  bool refuseLogin = false;
  bool noChallenge = false;
  double closeAfterS = 0;
  double silentAfterS = 0;
  bool oversizedControl = false;
  bool oversizedData = false;
  bool junkBeforeLogin = false;
  bool shortStartCodes = false;
  int slicesPerPicture = 1;
  bool seiAndAud = false;
  double nonKeyOnlyS = 0;
  double timestampJumpAtS = 0;
  double resolutionChangeAtS = 0;
  Resolution resolutionChangeTo;  // zero: half the configured size

  // Names of the switches that are on, for the event log.
  std::string describe() const;
};

struct DeviceSettings {
  std::string did;
  std::array<uint8_t, 32> secret{};  // registration secret shared with the rendezvous server
  std::string securityCode;          // login password; never printed
  std::string identity = "HZOR-JSR-DEVSIM";
  Resolution size{640, 360};
  int fps = 25;
  int keyInterval = 50;  // frames between key frames
  std::string h264File;  // when set, loops this Annex-B file instead of the synthetic scene
  AudioCoding audio = AudioCoding::Adpcm;
  int toneHz = 440;
  uint32_t backlogLimitBytes = 512 * 1024;  // data the viewer cannot read yet above this drops whole frames
  // The same in time (backlog over the path's estimated rate): above this whole frames are dropped.
  uint32_t delayLimitMs = 400;
  // The live encoder keeps its quality setting instead of following the path's estimated rate.
  bool fixedRate = false;
  uint32_t maxBitrate = 8'000'000;  // bits per second the encoder never exceeds
  uint16_t localPort = 0;
  bool relayOnly = false;  // sessions run through the server's relay, never on a direct path
  FaultSettings faults;
};

// Parse outcome: the value, or a message naming the offending setting.
template <typename T>
struct Parsed {
  std::optional<T> value;
  std::string error;
};

// Any thread. Parses "WxH" within 16x16 .. 1920x1080 (even numbers).
Parsed<Resolution> parseResolution(const std::string& text);

// Any thread. Parses 64 hexadecimal digits into a 32-byte secret.
Parsed<std::array<uint8_t, 32>> parseSecretHex(const std::string& text);

// Supplies the next line of standard input (without its line break), or nothing at its end.
using LineSource = std::function<std::optional<std::string>()>;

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
