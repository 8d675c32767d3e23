/*
 * Registers one camera with the P2P transport, accepts viewers and gives each session its own
 * thread. The accept thread adds sessions and reaps ended ones, while media delivery works on a
 * snapshot from sessions() without holding the lock. sessionsLock_ guards the list of slots, and a
 * slot's running flag asks its thread to end. stop joins the accept thread before it empties the
 * list, so no session can be added behind its back.
 */
#include "device/camera_server.h"

#include <algorithm>
#include <cstdio>

#include "device/p2p_session_port.h"
#include "p2p/p2p_api.h"

namespace voxa::device {

using Clock = std::chrono::steady_clock;

namespace {

// Bounds how long one accept call blocks, and with it how soon the loop notices a stop or an ended
// session.
constexpr uint32_t kAcceptWaitMs = 200;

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

}  // namespace

// Text, newline and flush share one lock so that lines from several threads stay whole, and the
// flush makes each line visible at once on a pipe.
void StdoutEventSink::line(const std::string& text) {
  std::lock_guard guard(lock_);
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

CameraServer::CameraServer(const CameraSettings& settings, const SessionFaults& faults,
                           CameraControl& control, EventSink& sink)
    : settings_(settings),
      faults_(faults),
      control_(control),
      sink_(sink),
      startedAt_(Clock::now().time_since_epoch().count()),
      format_{settings.size, settings.fps} {}

// Session threads use this object as their host and the accept thread uses its members, so both
// must be gone before it is.
CameraServer::~CameraServer() { stop(); }

// Returns 0 or the transport's negative result; error is written only on failure and must then not
// be null. A call while already running changes nothing.
int32_t CameraServer::start(std::string* error) {
  if (running_.load()) return 0;
  listener_ = P2P_Listen_Start(settings_.did.c_str(), settings_.secret.data(), settings_.localPort);
  if (listener_ < 0) {
    const int32_t result = listener_;
    *error = "registration of " + settings_.did + " failed: " + registrationError(result) + " (" +
             std::to_string(result) + ")";
    listener_ = -1;
    return result;
  }
  // Set before the accept thread exists, so no session is accepted before the setting holds. A
  // failure gives the registration back.
  if (settings_.relayOnly) {
    if (const int32_t result = P2P_Listen_SetRelayOnly(listener_, 1); result < 0) {
      *error = "relay-only for " + settings_.did + " failed: " + registrationError(result) + " (" +
               std::to_string(result) + ")";
      P2P_Listen_Stop(listener_);
      listener_ = -1;
      return result;
    }
  }
  startedAt_.store(Clock::now().time_since_epoch().count());
  // Must precede the thread, whose loop would otherwise read false and return at once.
  running_.store(true);
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return 0;
}

void CameraServer::stop() {
  // The exchange lets a single caller do the teardown; a repeated call, or one before start,
  // returns here.
  if (!running_.exchange(false)) return;
  if (acceptThread_.joinable()) acceptThread_.join();
  P2P_Listen_Stop(listener_);
  listener_ = -1;
  std::vector<std::unique_ptr<SessionSlot>> slots;
  {
    std::lock_guard guard(sessionsLock_);
    // Moving the slots out first lets the joins below run without the lock.
    slots.swap(sessions_);
  }
  // All flags are cleared before the first join, so the sessions wind down side by side and not
  // one after another.
  for (auto& slot : slots) slot->running.store(false);
  for (auto& slot : slots) {
    if (slot->thread.joinable()) slot->thread.join();
  }
  activeSessions_.store(0);
}

void CameraServer::setPictureFormat(PictureFormat format) {
  std::lock_guard guard(formatLock_);
  format_ = format;
}

PictureFormat CameraServer::pictureFormat() {
  std::lock_guard guard(formatLock_);
  return format_;
}

void CameraServer::log(const std::string& text) { sink_.line(settings_.did + ": " + text); }

// Counts from the latest successful start and wraps after 2^32 ms, about 49.7 days.
uint32_t CameraServer::clockMs() const {
  const Clock::time_point started{Clock::duration(startedAt_.load())};
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
}

// Includes sessions that have not logged in yet.
uint8_t CameraServer::statusN() { return static_cast<uint8_t>(activeSessions_.load()); }

void CameraServer::requestKeyFrame() { control_.requestKeyFrame(); }

bool CameraServer::panTilt(uint8_t action, uint8_t parameter) { return control_.panTilt(action, parameter); }

// Runs on the accept thread, the same one that sets each slot's thread in admit, so an ended slot
// always has a thread to join.
void CameraServer::reapEndedSessions() {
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
    // A partition keeps the ended slots intact at the back; std::remove_if would leave that tail
    // unspecified, although its threads still have to be joined.
    auto split = std::stable_partition(sessions_.begin(), sessions_.end(),
                                       [](const auto& slot) { return !slot->session->ended(); });
    std::move(split, sessions_.end(), std::back_inserter(ended));
    sessions_.erase(split, sessions_.end());
    activeSessions_.store(static_cast<int>(sessions_.size()));
  }
  // Joined outside the lock, so that snapshots need not wait for a thread to finish.
  for (auto& slot : ended) slot->thread.join();
}

void CameraServer::dropOldestAwaitingLogin() {
  std::lock_guard guard(sessionsLock_);
  SessionSlot* oldest = nullptr;
  for (auto& slot : sessions_) {
    // Slots already told to stop are passed over, so two arrivals in quick succession do not pick
    // the same one.
    if (slot->session->ended() || slot->session->loginState() == LoginState::LoggedIn ||
        !slot->running.load())
      continue;
    if (!oldest || slot->acceptedAt < oldest->acceptedAt) oldest = slot.get();
  }
  if (oldest) oldest->running.store(false);  // its thread ends soon; the next reap joins it
}

SlotCounts CameraServer::slotCounts() {
  SlotCounts counts;
  std::lock_guard guard(sessionsLock_);
  for (const auto& slot : sessions_) {
    // A stopping slot no longer counts although it is still in the list, which frees its place
    // before its thread is joined.
    if (slot->session->ended() || !slot->running.load()) continue;
    ++(slot->session->loginState() == LoginState::LoggedIn ? counts.loggedIn : counts.awaitingLogin);
  }
  return counts;
}

CameraServer::Sessions CameraServer::sessions() {
  Sessions snapshot;
  std::lock_guard guard(sessionsLock_);
  for (const auto& slot : sessions_) snapshot.push_back(slot->session);
  return snapshot;
}

bool CameraServer::anyStreaming(const Sessions& sessions) {
  return std::any_of(sessions.begin(), sessions.end(), [](const auto& s) { return s->streaming(); });
}

// The sink hears of each frame once, however many sessions took it.
void CameraServer::deliverVideo(const Sessions& sessions, const VideoFrame& frame, uint32_t clockMs) {
  for (const auto& session : sessions) session->deliverVideo(frame, clockMs);
  sink_.videoSent(clockMs, frame.key);
}

void CameraServer::deliverAudio(const Sessions& sessions, const int16_t* samples, uint32_t clockMs) {
  for (const auto& session : sessions) session->deliverAudio(samples, clockMs);
}

// Takes over the handle: it is either closed here or handed to the session's port.
void CameraServer::admit(int32_t handle) {
  const Admission admission = admitNewSession(slotCounts());
  if (admission == Admission::kRefuse) {
    log("session refused: " + std::to_string(kMaxSessionsPerDevice) + " sessions already open");
    P2P_Close(handle);
    return;
  }
  if (admission == Admission::kReplaceOldestAwaitingLogin) dropOldestAwaitingLogin();
  auto slot = std::make_unique<SessionSlot>();
  slot->acceptedAt = Clock::now();
  const int number = sessionCounter_.fetch_add(1) + 1;
  SessionHost& host = *this;
  // The port keeps a pointer to the slot's running flag. The slot lives on the heap, so its
  // address stays the same when the unique_ptr moves into the list.
  slot->session = std::make_shared<DeviceSession>(number, settings_, faults_, host,
                                                  std::make_unique<P2pSessionPort>(handle, &slot->running));
  SessionSlot* raw = slot.get();
  {
    std::lock_guard guard(sessionsLock_);
    sessions_.push_back(std::move(slot));
    activeSessions_.store(static_cast<int>(sessions_.size()));
  }
  // Started once the slot is in the list. raw stays valid because slots are destroyed only after
  // their thread is joined.
  raw->thread = std::thread([raw] { raw->session->run(raw->running); });
}

void CameraServer::acceptLoop() {
  while (running_.load()) {
    // Reaping comes before accepting, so that places of ended sessions are free when the next
    // viewer is judged.
    reapEndedSessions();
    const int32_t handle = P2P_Listen_Accept(listener_, kAcceptWaitMs);
    if (handle < 0) {
      // Anything but a time-out returns at once: wait as long as a time-out would have.
      if (handle != P2P_ERROR_TIME_OUT) std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptWaitMs));
      continue;
    }
    admit(handle);
  }
}

}  // namespace voxa::device
