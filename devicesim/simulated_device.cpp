#include "devicesim/simulated_device.h"

#include <algorithm>
#include <cstdio>

#include "devicesim/adpcm.h"
#include "devicesim/p2p_session_port.h"
#include "p2p/p2p_api.h"
#include "protocol/commands.h"

namespace voxa::devicesim {

using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kAcceptWaitMs = 200;
constexpr int kToneAmplitude = 8000;

std::string registrationError(int32_t result) {
  switch (result) {
    case P2P_ERROR_AUTH_REFUSED:
      return "refused by the server (is the secret the server's?)";
    case P2P_ERROR_SERVER_UNREACHABLE:
      return "no rendezvous server answered";
    case P2P_ERROR_INVALID_ID:
      return "the DID is malformed";
    case P2P_ERROR_NOT_INITIALIZED:
      return "the transport is not initialised";
    case P2P_ERROR_SOCKET:
      return "no UDP socket could be opened on the port";
    default:
      return "transport error";
  }
}

uint32_t timeOfDayMs() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() %
                               86400000);
}

}  // namespace

void StdoutEventSink::line(const std::string& text) {
  std::lock_guard guard(lock_);
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

SimulatedDevice::SimulatedDevice(DeviceSettings settings, EventSink& sink)
    : settings_(std::move(settings)),
      sink_(sink),
      panTilt_(settings_.size, settings_.size),
      startedAt_(Clock::now()) {
  layout_.startCodeBytes = settings_.faults.shortStartCodes ? 3 : 4;
  layout_.withSeiAndAud = settings_.faults.seiAndAud;
}

SimulatedDevice::~SimulatedDevice() { stop(); }

bool SimulatedDevice::makeSource(Resolution size, std::string* error) {
  if (settings_.h264File.empty()) {
    const uint32_t cap = settings_.fixedRate ? 0 : settings_.maxBitrate;
    source_ = makeSceneSource(
        EncoderSettings{size, settings_.fps, settings_.keyInterval, settings_.faults.slicesPerPicture, cap},
        layout_, error);
    governor_ = BitrateGovernor(cap);
  } else {
    source_ = makeFileSource(settings_.h264File, size, layout_, error);
  }
  if (source_) panTilt_.reset(source_->size(), source_->canvas());
  return source_ != nullptr;
}

int32_t SimulatedDevice::start(std::string* error) {
  if (running_.load()) return 0;
  if (!makeSource(settings_.size, error)) return -100;
  listener_ = P2P_Listen_Start(settings_.did.c_str(), settings_.secret.data(), settings_.localPort);
  if (listener_ < 0) {
    *error = "registration of " + settings_.did + " failed: " + registrationError(listener_) + " (" +
             std::to_string(listener_) + ")";
    return listener_;
  }
  if (settings_.relayOnly) {
    if (const int32_t result = P2P_Listen_SetRelayOnly(listener_, 1); result < 0) {
      *error = "relay-only for " + settings_.did + " failed: " + registrationError(result) + " (" +
               std::to_string(result) + ")";
      P2P_Listen_Stop(listener_);
      listener_ = -1;
      return result;
    }
  }
  startedAt_ = Clock::now();
  running_.store(true);
  const std::string faults = settings_.faults.describe();
  log("registered, " + std::to_string(settings_.size.width) + "x" + std::to_string(settings_.size.height) +
      " at " + std::to_string(settings_.fps) + " fps" + (settings_.relayOnly ? ", relay only" : "") +
      (faults.empty() ? "" : ", faults: " + faults));
  acceptThread_ = std::thread([this] { acceptLoop(); });
  mediaThread_ = std::thread([this] { mediaLoop(); });
  return 0;
}

void SimulatedDevice::stop() {
  if (!running_.exchange(false)) return;
  if (acceptThread_.joinable()) acceptThread_.join();
  P2P_Listen_Stop(listener_);
  listener_ = -1;
  std::vector<std::unique_ptr<SessionSlot>> slots;
  {
    std::lock_guard guard(sessionsLock_);
    slots.swap(sessions_);
  }
  for (auto& slot : slots) slot->running.store(false);
  for (auto& slot : slots) {
    if (slot->thread.joinable()) slot->thread.join();
  }
  if (mediaThread_.joinable()) mediaThread_.join();
  activeSessions_.store(0);
  log("stopped");
}

void SimulatedDevice::log(const std::string& text) { sink_.line(settings_.did + ": " + text); }

uint8_t SimulatedDevice::statusN() { return static_cast<uint8_t>(activeSessions_.load()); }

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

uint32_t SimulatedDevice::deviceClockMs() const {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startedAt_).count());
}

void SimulatedDevice::reapEndedSessions() {
  std::vector<std::unique_ptr<SessionSlot>> ended;
  {
    std::lock_guard guard(sessionsLock_);
    // A session that has not logged in in time gives its slot up (its thread ends soon).
    const auto now = Clock::now();
    for (auto& slot : sessions_) {
      const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - slot->acceptedAt).count();
      if (slot->session->loginState() != LoginState::LoggedIn && loginOverdue(0, age))
        slot->running.store(false);
    }
    auto split = std::stable_partition(sessions_.begin(), sessions_.end(),
                                       [](const auto& slot) { return !slot->session->ended(); });
    std::move(split, sessions_.end(), std::back_inserter(ended));
    sessions_.erase(split, sessions_.end());
    activeSessions_.store(static_cast<int>(sessions_.size()));
  }
  for (auto& slot : ended) slot->thread.join();
}

void SimulatedDevice::dropOldestAwaitingLogin() {
  std::lock_guard guard(sessionsLock_);
  SessionSlot* oldest = nullptr;
  for (auto& slot : sessions_) {
    if (slot->session->ended() || slot->session->loginState() == LoginState::LoggedIn ||
        !slot->running.load())
      continue;
    if (!oldest || slot->acceptedAt < oldest->acceptedAt) oldest = slot.get();
  }
  if (oldest) oldest->running.store(false);  // its thread ends soon; the next reap joins it
}

SlotCounts SimulatedDevice::slotCounts() {
  SlotCounts counts;
  std::lock_guard guard(sessionsLock_);
  for (const auto& slot : sessions_) {
    if (slot->session->ended() || !slot->running.load()) continue;
    ++(slot->session->loginState() == LoginState::LoggedIn ? counts.loggedIn : counts.awaitingLogin);
  }
  return counts;
}

std::vector<std::shared_ptr<DeviceSession>> SimulatedDevice::snapshotSessions() {
  std::vector<std::shared_ptr<DeviceSession>> snapshot;
  std::lock_guard guard(sessionsLock_);
  for (const auto& slot : sessions_) snapshot.push_back(slot->session);
  return snapshot;
}

void SimulatedDevice::acceptLoop() {
  while (running_.load()) {
    reapEndedSessions();
    const int32_t handle = P2P_Listen_Accept(listener_, kAcceptWaitMs);
    if (handle < 0) {
      // Anything but a time-out returns at once: wait as long as a time-out would have.
      if (handle != P2P_ERROR_TIME_OUT) std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptWaitMs));
      continue;
    }
    const Admission admission = admitNewSession(slotCounts());
    if (admission == Admission::kRefuse) {
      log("session refused: " + std::to_string(kMaxSessionsPerDevice) + " sessions already open");
      P2P_Close(handle);
      continue;
    }
    if (admission == Admission::kReplaceOldestAwaitingLogin) dropOldestAwaitingLogin();
    auto slot = std::make_unique<SessionSlot>();
    slot->acceptedAt = Clock::now();
    const int number = sessionCounter_.fetch_add(1) + 1;
    SessionHost& host = *this;
    slot->session = std::make_shared<DeviceSession>(number, settings_, host,
                                                    std::make_unique<P2pSessionPort>(handle, &slot->running));
    SessionSlot* raw = slot.get();
    {
      std::lock_guard guard(sessionsLock_);
      sessions_.push_back(std::move(slot));
      activeSessions_.store(static_cast<int>(sessions_.size()));
    }
    raw->thread = std::thread([raw] { raw->session->run(raw->running); });
  }
}

void SimulatedDevice::maybeChangeResolution() {
  const double at = settings_.faults.resolutionChangeAtS;
  const bool asked = resolutionChangeAsked_.load();
  if ((at <= 0 && !asked) || resolutionChanged_ || !settings_.h264File.empty()) return;
  if (!asked && std::chrono::duration<double>(Clock::now() - firstStreamAt_).count() < at) return;
  resolutionChanged_ = true;
  const Resolution to = settings_.faults.resolutionChangeTo;
  std::string error;
  if (!makeSource(to, &error)) {
    log("fault resolution-change failed: " + error);
    return;
  }
  keyFrameWanted_.store(true);
  log("fault applied: resolution-change to " + std::to_string(to.width) + "x" + std::to_string(to.height));
}

void SimulatedDevice::produceVideo(const std::vector<std::shared_ptr<DeviceSession>>& sessions) {
  if (!streamedOnce_) {
    streamedOnce_ = true;
    firstStreamAt_ = Clock::now();
  }
  maybeChangeResolution();
  if (!source_) return;
  if (const uint32_t cap = governor_.follow(sessions, *source_, deviceClockMs() / 1000.0)) {
    log("encoder bit rate " + std::to_string(cap / 1000) + " kbit/s");
  }
  const FrameContext context{panTilt_.position(), frameNumber_++, timeOfDayMs()};
  VideoFrame frame;
  if (!source_->next(context, keyFrameWanted_.exchange(false), &frame)) return;
  const uint32_t clock = deviceClockMs();
  for (const auto& session : sessions) session->deliverVideo(frame, clock);
  sink_.videoSent(clock, frame.key);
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
    const auto sessions = snapshotSessions();
    const bool anyStreaming =
        std::any_of(sessions.begin(), sessions.end(), [](const auto& s) { return s->streaming(); });
    if (now >= nextVideo) {
      nextVideo = std::max(nextVideo + frameInterval, now - frameInterval);  // no burst after a stall
      if (anyStreaming) produceVideo(sessions);
    }
    if (now >= nextAudio) {
      nextAudio = std::max(nextAudio + audioInterval, now - audioInterval);
      if (anyStreaming && settings_.audio != AudioCoding::None) {
        tone.fill(samples.data(), samples.size());
        const uint32_t clock = deviceClockMs();
        for (const auto& session : sessions) session->deliverAudio(samples.data(), clock);
      }
    }
  }
}

}  // namespace voxa::devicesim
