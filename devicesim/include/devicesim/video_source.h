// Where a simulated camera's pictures come from: the synthetic scene encoded live, or an Annex-B
// file played in a loop. Both hand out access units in the layout the device sends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/annexb.h"
#include "device/h264_encoder.h"
#include "devicesim/scene.h"
#include "devicesim/settings.h"

namespace voxa::devicesim {

using device::AccessUnitLayout;
using device::EncoderSettings;
using device::H264Encoder;
using device::VideoFrame;

// What the next picture shows.
struct FrameContext {
  ViewPosition view;
  uint64_t frameNumber = 0;
  uint32_t clockMs = 0;  // wall-clock time of day in milliseconds, for the overlay
};

class VideoSource {
 public:
  virtual ~VideoSource() = default;
  // Media thread. The next access unit; forceKey asks for a key frame now (a live source obeys, a
  // file keeps its own key frames). False when no frame could be made.
  virtual bool next(const FrameContext& context, bool forceKey, VideoFrame* frame) = 0;
  // Media thread. Caps the bit rate of the frames from now on (bits per second); false when the
  // source cannot change it (a file plays what it holds).
  virtual bool setBitrate(uint32_t /*bitsPerSecond*/) { return false; }
  // Media thread. The cap in force, 0 when there is none.
  virtual uint32_t bitrate() const { return 0; }
  // Any thread. Picture size of the frames handed out (a file reports the size it was given).
  virtual Resolution size() const = 0;
  // The canvas pan/tilt moves over.
  virtual Resolution canvas() const = 0;
};

// Calling thread. The synthetic scene through libx264; null with `error` set when the encoder fails.
std::unique_ptr<VideoSource> makeSceneSource(const EncoderSettings& settings, const AccessUnitLayout& layout,
                                             std::string* error);

// Calling thread. Loops the access units of an Annex-B file; null with `error` set when the file
// cannot be read or holds no key frame.
std::unique_ptr<VideoSource> makeFileSource(const std::string& path, Resolution size,
                                            const AccessUnitLayout& layout, std::string* error);

}  // namespace voxa::devicesim
