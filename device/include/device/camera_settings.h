// What every camera served over the transport is: its DID and secrets, the picture it announces,
// its sound coding and the limits that keep a slow viewer from holding up the stream; plus the
// session-level test switches a simulated camera may turn on.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace voxa::device {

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

// What a logged-in viewer is told of the pictures to come.
struct PictureFormat {
  Resolution size;
  int fps = 25;
};

// One access unit ready to packetize (Annex-B, parameter sets before every key frame).
struct VideoFrame {
  std::vector<uint8_t> accessUnit;
  bool key = false;
  Resolution size;
};

// Misbehaviours of the session a test can switch on, one flag each. Times are seconds; 0 means off.
struct SessionFaults {
  bool refuseLogin = false;
  bool noChallenge = false;
  double closeAfterS = 0;
  double silentAfterS = 0;
  bool oversizedControl = false;
  bool oversizedData = false;
  bool junkBeforeLogin = false;
  double nonKeyOnlyS = 0;
  double timestampJumpAtS = 0;
};

struct CameraSettings {
  std::string did;
  std::array<uint8_t, 32> secret{};  // registration secret shared with the rendezvous server
  std::string securityCode;          // login password; never printed
  std::string identity = "HZOR-JSR-DEVSIM";
  Resolution size{640, 360};
  int fps = 25;
  AudioCoding audio = AudioCoding::Adpcm;
  uint32_t backlogLimitBytes = 512 * 1024;  // data the viewer cannot read yet above this drops whole frames
  // The same in time (backlog over the path's estimated rate): above this whole frames are dropped
  // up to the next key frame.
  uint32_t delayLimitMs = 400;
  uint16_t localPort = 0;
  bool relayOnly = false;  // sessions run through the server's relay, never on a direct path
};

}  // namespace voxa::device
