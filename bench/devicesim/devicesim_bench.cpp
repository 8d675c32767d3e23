// Prints the CPU one simulated camera stream costs: drawing the scene, encoding it with libx264,
// building and protecting the media packets, and the ADPCM audio. The transport is not included.
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "device/adpcm.h"
#include "device/device_packets.h"
#include "devicesim/video_source.h"
#include "protocol/packet.h"

namespace {

using namespace voxa::device;
using namespace voxa::devicesim;

struct Config {
  const char* name;
  Resolution size;
  int fps;
  bool panning;  // the view moves every second (a worst case for the encoder)
};

// Frames are made back to back with no pacing, so CPU time over stream time is the share of a core
// a live camera would need: 1 s of CPU for 10 s of stream prints as 10 %.
void run(const Config& config, double streamSeconds) {
  std::string error;
  auto source = makeSceneSource(EncoderSettings{config.size, config.fps, 2 * config.fps, 1},
                                AccessUnitLayout{}, &error);
  if (!source) {
    std::printf("%s: %s\n", config.name, error.c_str());
    return;
  }
  const std::array<uint8_t, 16> key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ToneGenerator tone(440, 8000);
  AdpcmEncoder adpcm;
  // Rounds down, so 0.5 s at 25 fps gives 12 frames, while the percentage and the bit rate still
  // divide by the requested 0.5 s.
  const int frames = static_cast<int>(streamSeconds * config.fps);
  const int audioFrames = static_cast<int>(streamSeconds * 1000 / kAudioFrameMs);
  uint64_t bytes = 0;
  ViewPosition view{source->size().width / 2, source->size().height / 2};
  const std::clock_t cpuStart = std::clock();
  const auto wallStart = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    // Frame 0 counts as the start of a second too. At 1280 wide the view starts at x 640, is moved
    // to 656 before the first picture, and wraps to stay below the width.
    if (config.panning && i % config.fps == 0) view.x = (view.x + 16) % source->size().width;
    VideoFrame frame;
    // The frame time in ms is computed from the index rather than summed, so rounding does not
    // build up: 0, 33, 66, 100 at 30 fps.
    source->next(FrameContext{view, static_cast<uint64_t>(i), static_cast<uint32_t>(i * 1000 / config.fps)},
                 i == 0, &frame);
    const auto packet =
        buildMediaPacket(voxa::protocol::PKT_VIDEO, MediaFields{3, 1, frame.key ? uint8_t{0} : uint8_t{1}, 0},
                         frame.accessUnit.data(), frame.accessUnit.size(), key.data(), 7);
    bytes += packet.size();
  }
  // The audio follows the video instead of being interleaved with it, since only the summed CPU
  // time and bytes matter here.
  for (int i = 0; i < audioFrames; ++i) {
    std::array<int16_t, kSamplesPerBlock> samples{};
    std::array<uint8_t, kAdpcmBlockBytes> block{};
    tone.fill(samples.data(), samples.size());
    adpcm.encode(samples.data(), samples.size(), block.data());
    bytes += buildMediaPacket(voxa::protocol::PKT_AUDIO, MediaFields{1280, 1, 0, 0}, block.data(),
                              block.size(), key.data(), 7)
                 .size();
  }
  // std::clock covers the whole process, so work on encoder threads is included and the CPU figure
  // can exceed the wall time.
  const double cpu = double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  // The bit rate is taken from the finished packets, so it includes what packet building adds to
  // the encoded data.
  std::printf(
      "%-24s %5.1f s of stream: CPU %6.3f s = %5.1f %% of one core per stream (wall %6.3f s), %7.0f kbit/s\n",
      config.name, streamSeconds, cpu, 100 * cpu / streamSeconds, wall, bytes * 8 / streamSeconds / 1000);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 10.0;
  const Config configs[] = {
      {"640x360@25", {640, 360}, 25, false},
      {"1280x720@25", {1280, 720}, 25, false},
      {"1280x720@25 panning", {1280, 720}, 25, true},
      {"1920x1080@30", {1920, 1080}, 30, false},
      {"1920x1080@30 panning", {1920, 1080}, 30, true},
  };
  std::printf("devicesim: CPU per stream (scene + libx264 ultrafast/zerolatency + packets + ADPCM)\n");
  for (const Config& config : configs) run(config, seconds);
  return 0;
}
