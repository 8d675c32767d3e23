/*
 * Runs one simulated camera: a media thread paces video and audio and hands them to the camera
 * server, which calls back for pan/tilt and key frames. start() makes the source, then starts the
 * server, then the thread; stop() ends the server and joins the thread. Callbacks reach the media
 * thread through atomic flags and the locked PanTilt, so the source, the governor and the frame
 * counter need no lock. Nothing is encoded while no session streams.
 */
#include "devicesim/simulated_device.h"

#include <algorithm>
#include <cstdio>

#include "device/adpcm.h"
#include "protocol/commands.h"

namespace voxa::devicesim {

using Clock = std::chrono::steady_clock;

namespace {

using device::kAudioFrameMs;
using device::kSamplesPerBlock;
using device::ToneGenerator;

constexpr int kToneAmplitude = 8000;

// The remainder is taken before the cast, because milliseconds since the epoch do not fit 32 bits;
// those of one day do.
uint32_t timeOfDayMs() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() %
                               86400000);
}

}  // namespace

SimulatedDevice::SimulatedDevice(DeviceSettings settings, EventSink& sink)
    : settings_(std::move(settings)),
      panTilt_(settings_.size, settings_.size),
      server_(settings_, settings_.faults, *this, sink) {
  layout_.startCodeBytes = settings_.faults.shortStartCodes ? 3 : 4;
  layout_.withSeiAndAud = settings_.faults.seiAndAud;
}

SimulatedDevice::~SimulatedDevice() { stop(); }

bool SimulatedDevice::makeSource(Resolution size, std::string* error) {
  if (settings_.h264File.empty()) {
    // A cap of 0 means none: the encoder then keeps its quality setting.
    const uint32_t cap = settings_.fixedRate ? 0 : settings_.maxBitrate;
    source_ = makeSceneSource(
        EncoderSettings{size, settings_.fps, settings_.keyInterval, settings_.faults.slicesPerPicture, cap},
        layout_, error);
    governor_ = device::BitrateGovernor(cap);
  } else {
    source_ = makeFileSource(settings_.h264File, size, layout_, error);
  }
  // A new source brings new sizes, so the view returns to the centre and the presets are lost.
  if (source_) panTilt_.reset(source_->size(), source_->canvas());
  return source_ != nullptr;
}

int32_t SimulatedDevice::start(std::string* error) {
  if (running_.load()) return 0;
  // Comes before the server starts, so the view limits are right before a viewer can send a
  // command.
  if (!makeSource(settings_.size, error)) return -100;
  if (const int32_t result = server_.start(error); result < 0) return result;
  // Set before the thread exists, or mediaLoop() could see false and end at once.
  running_.store(true);
  const std::string faults = settings_.faults.describe();
  server_.log("registered, " + std::to_string(settings_.size.width) + "x" +
              std::to_string(settings_.size.height) + " at " + std::to_string(settings_.fps) + " fps" +
              (settings_.relayOnly ? ", relay only" : "") + (faults.empty() ? "" : ", faults: " + faults));
  mediaThread_ = std::thread([this] { mediaLoop(); });
  return 0;
}

void SimulatedDevice::stop() {
  // The exchange lets one caller through; repeated calls and the destructor after stop() do
  // nothing.
  if (!running_.exchange(false)) return;
  server_.stop();
  if (mediaThread_.joinable()) mediaThread_.join();
  server_.log("stopped");
}

void SimulatedDevice::requestKeyFrame() { keyFrameWanted_.store(true); }

bool SimulatedDevice::panTilt(uint8_t action, uint8_t parameter) {
  switch (action) {
    case protocol::PTZ_UP:
    case protocol::PTZ_DOWN:
    case protocol::PTZ_LEFT:
    case protocol::PTZ_RIGHT:
      return panTilt_.move(action);
    case protocol::PTZ_SET_PRESET:
      return panTilt_.setPreset(parameter);
    case protocol::PTZ_GOTO_PRESET:
      return panTilt_.gotoPreset(parameter);
    default:
      return false;
  }
}

void SimulatedDevice::maybeChangeResolution() {
  const double at = settings_.faults.resolutionChangeAtS;
  const bool asked = resolutionChangeAsked_.load();
  if ((at <= 0 && !asked) || resolutionChanged_ || !settings_.h264File.empty()) return;
  if (!asked && std::chrono::duration<double>(Clock::now() - firstStreamAt_).count() < at) return;
  // Set before the attempt, so a failure is logged once and not retried with each frame.
  resolutionChanged_ = true;
  const Resolution to = settings_.faults.resolutionChangeTo;
  std::string error;
  if (!makeSource(to, &error)) {
    server_.log("fault resolution-change failed: " + error);
    return;
  }
  // A viewer can decode the new picture size only from a key frame on.
  keyFrameWanted_.store(true);
  server_.log("fault applied: resolution-change to " + std::to_string(to.width) + "x" +
              std::to_string(to.height));
}

void SimulatedDevice::produceVideo(const device::CameraServer::Sessions& sessions) {
  // Counts from the first frame for any viewer, not per session, and never restarts.
  if (!streamedOnce_) {
    streamedOnce_ = true;
    firstStreamAt_ = Clock::now();
  }
  maybeChangeResolution();
  // Null after a failed resolution change; audio still goes on.
  if (!source_) return;
  if (const uint32_t cap = governor_.follow(sessions, *source_, server_.clockMs() / 1000.0)) {
    server_.log("encoder bit rate " + std::to_string(cap / 1000) + " kbit/s");
  }
  const FrameContext context{panTilt_.position(), frameNumber_++, timeOfDayMs()};
  VideoFrame frame;
  // Reads and clears the request in one step, so one that arrives during encoding counts for the
  // next frame.
  if (!source_->next(context, keyFrameWanted_.exchange(false), &frame)) return;
  server_.deliverVideo(sessions, frame, server_.clockMs());
}

void SimulatedDevice::mediaLoop() {
  const auto frameInterval = std::chrono::microseconds(1000000 / settings_.fps);
  const auto audioInterval = std::chrono::milliseconds(kAudioFrameMs);
  ToneGenerator tone(settings_.toneHz, kToneAmplitude);
  std::array<int16_t, kSamplesPerBlock> samples{};
  auto nextVideo = Clock::now();
  auto nextAudio = nextVideo;
  while (running_.load()) {
    std::this_thread::sleep_until(std::min(nextVideo, nextAudio));
    const auto now = Clock::now();
    const auto sessions = server_.sessions();
    const bool anyStreaming = device::CameraServer::anyStreaming(sessions);
    if (now >= nextVideo) {
      // At 25 fps, after a stall of 500 ms, the next time becomes now minus 40 ms: about two extra
      // frames follow instead of twelve.
      nextVideo = std::max(nextVideo + frameInterval, now - frameInterval);  // no burst after a stall
      // The schedule advances without viewers too, so a new one finds it up to date.
      if (anyStreaming) produceVideo(sessions);
    }
    if (now >= nextAudio) {
      nextAudio = std::max(nextAudio + audioInterval, now - audioInterval);
      if (anyStreaming && settings_.audio != AudioCoding::None) {
        tone.fill(samples.data(), samples.size());
        server_.deliverAudio(sessions, samples.data(), server_.clockMs());
      }
    }
  }
}

}  // namespace voxa::devicesim
