// One slot's state while the program runs, and the table of per-slot constants that lets one
// implementation serve all four slots.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "app/cancellation.h"
#include "media/channel_media.h"
#include "p2p/p2p_api.h"
#include "protocol/session_link.h"
#include "record/recording_state.h"

namespace voxa::app {

constexpr int kSlotCount = 4;

// Everything that differs between slots besides their number.
struct SlotConstants {
  int slot;
  const char* name;          // the slot's entry in the device selector
  bool stopShowsStateFirst;  // the stop procedure shows the stopped state before closing
  bool pauseAfterStartAll;   // "Start all" pauses 300 ms after starting this slot
};

constexpr std::array<SlotConstants, kSlotCount> kSlots = {{
    {1, "Device1", true, false},
    {2, "Device2", false, true},
    {3, "Device3", false, true},
    {4, "Device4", false, false},
}};

// The slot (1..4) whose selector name is `name`, 0 when none.
int slotNamed(const std::string& name);

constexpr int kDidCapacity = 31;        // characters kept of a DID
constexpr int kPasswordCapacity = 127;  // characters kept of a security code
constexpr int kIdentitySize = 16;

// The four workers of a slot, in creation order.
enum class Worker { DataReader, ControlReader, Recording, Audio };
constexpr int kWorkerCount = 4;

// One slot: the parts its lower layers own (session link, media, recording) and the channel
// control state around them. The record lives as long as the Player; it is never reset as a whole.
// Its fields are private, grouped below by owner (which thread writes them, which lock guards
// them); the methods under each banner say who calls them.
//
// Lock order of a slot: workerLock -> the session link's key lock -> the transport library's lock
// -> the transport's endpoint lock. A thread holding one may take only those to its right. Workers
// never take workerLock: closeSession holds it while it waits for them. The other locks (device
// identity, frame queues, window port) are leaves: nothing is taken or called while one is held.
class DeviceChannel {
 public:
  explicit DeviceChannel(const SlotConstants& c) : constants_(c) {}
  DeviceChannel(const DeviceChannel&) = delete;
  DeviceChannel& operator=(const DeviceChannel&) = delete;

  // ---- Fixed at construction; any thread. ----
  const SlotConstants& constants() const { return constants_; }
  int slot() const { return constants_.slot; }

  // ---- Shared by every thread of the slot, each part guarding itself (atomics, own locks). ----
  // Session handle, running flag and session key.
  protocol::SessionLink& link() { return link_; }
  const protocol::SessionLink& link() const { return link_; }
  // Any thread: the transport session handle (negative: none, or a failed connect's result).
  int32_t sessionHandle() const { return link_.sessionHandle.load(); }
  // Any thread: the slot's workers are to run.
  bool running() const { return link_.running.load(); }
  // Queues, decoder and bit rate of the data reader, audio and recording threads.
  media::ChannelMedia& media() { return media_; }
  // Key-frame gate, pacing and counts of the recording thread.
  record::RecordingState& recording() { return recording_; }
  // Stop or shutdown cancels, a launch resets; the slot's procedures wait on it instead of polling.
  Cancellation& cancellation() { return cancellation_; }
  // Any thread: the device identity of the last MSG_DEVICE_INFO (zero before one came).
  std::array<uint8_t, kIdentitySize> identity() const;
  // Control reader thread: stores the first kIdentitySize bytes at `bytes16` as the identity.
  void setIdentity(const uint8_t* bytes16);
  // Connection and stop threads: the counts and rates of the statistics line start from zero.
  void resetStatistics();

  // ---- Connection thread: the connection procedure writes, others read as noted. ----
  // DID and security code of the connection, copied before the workers start (thread creation
  // publishes them to the control reader).
  const std::string& did() const { return did_; }
  void setDid(std::string did) { did_ = std::move(did); }
  const std::string& password() const { return password_; }
  void setPassword(std::string password) { password_ = std::move(password); }
  // Any thread: how the current session runs (the status tick shows it).
  struct Route {
    uint8_t mode = 0;         // the transport's mode byte: 0 direct, otherwise through a relay
    uint32_t remoteIp = 0;    // host byte order (0 for an IPv6 remote)
    uint16_t remotePort = 0;  // host byte order
    bool remoteV6 = false;    // the remote is remoteIp6, network byte order
    std::array<uint8_t, 16> remoteIp6{};
  };
  Route route() const;
  void setRoute(const Route& route);
  void setRoute(uint8_t mode, uint32_t remoteIp, uint16_t remotePort) {
    setRoute(Route{mode, remoteIp, remotePort});
  }
  // Seconds through a relay, -1 when not counted: the connection procedure begins the count (0)
  // for a relayed session, the one-second tick counts, the stop procedure ends it.
  int32_t relaySeconds() const { return relaySeconds_.load(); }
  void beginRelayCount(bool relayed) { relaySeconds_.store(relayed ? 0 : -1); }
  void endRelayCount() { relaySeconds_.store(-1); }
  // Window thread: counts one second of a counted session; true (and the count ends) when it
  // reaches `limit`.
  bool countRelaySecond(int32_t limit);
  // Whether the slot's status timer is armed: the connection procedure arms it, shutdown kills it.
  bool statusTimerArmed() const { return statusTimerArmed_.load(); }
  void setStatusTimerArmed() { statusTimerArmed_.store(true); }
  // Window thread: forgets the armed status timer; true when it was armed.
  bool takeStatusTimer() { return statusTimerArmed_.exchange(false); }
  // A recording lost with its session resumes with the next connection: the window thread sets
  // and forgets it, the connection procedure reads it.
  bool resumeRecording() const { return resumeRecording_.load(); }
  void setResumeRecording(bool resume) { resumeRecording_.store(resume); }

  // ---- Control reader -> start sequence: the login's outcome. ----
  // Connection thread (start sequence): a new login begins.
  void clearLogin();
  // Control reader thread: the device accepted the login (the session key is set before) or
  // refused it; both wake the start sequence's wait.
  void loginAccepted();
  void loginRefused();
  // Any thread: the device has answered the login, accepted or refused; accepted.
  bool loginAnswered() const { return handshakeDone_.load(); }
  bool loggedIn() const { return loginOk_.load(); }
  // Connection thread: waits up to `timeout` for the device's answer, ending early when the
  // control reader ends (no answer can come then) or a cancel comes. True when the login was
  // accepted and no cancel came.
  bool waitForLogin(std::chrono::milliseconds timeout);

  // ---- workerLock: the four workers, in creation order. ----
  // A hold on the slot's workerLock, the only way to start or join the workers (their alive marks
  // are read without it). It also serialises closeSession and the start sequence's thread creation.
  class WorkerHold {
   public:
    // Whether a worker has not reached its end yet.
    bool anyAlive() const { return channel_.anyWorkerAlive(); }
    // Starts `body` as worker `which`; its end clears the worker's alive mark and then wakes the
    // slot's waits. False when the thread cannot be created.
    bool spawn(Worker which, std::function<void()> body);
    // Waits for every started worker to end, in creation order.
    void joinAll();

   private:
    friend class DeviceChannel;
    explicit WorkerHold(DeviceChannel& channel) : channel_(channel), lock_(channel.workerLock_) {}
    DeviceChannel& channel_;
    std::lock_guard<std::mutex> lock_;
  };
  // Connection thread, stop thread, window thread: takes workerLock until the hold ends.
  WorkerHold holdWorkers() { return WorkerHold(*this); }
  // Any thread: worker `which` has not reached its end yet.
  bool workerAlive(Worker which) const;
  bool anyWorkerAlive() const;

  // ---- Window thread only. ----
  // Starts `body` as the slot's connection thread (the previous one, whose end was handled, is
  // joined first; the cancel of an earlier Stop is cleared). When `body` returns, the connection
  // counts as ended and the slot's waits wake. False when the thread cannot be created.
  bool launchConnectionThread(std::function<void()> body);
  // Starts `body` as the slot's stop thread (the previous one is joined first); false when the
  // thread cannot be created.
  bool launchStopThread(std::function<void()> body);
  // Waits for the connection and stop threads that were started (shutdown).
  void joinProcedureThreads();
  // A connection thread was started and has not been joined yet.
  bool holdsConnectionThread() const { return connectionThread_.joinable(); }
  // Stop thread: waits until the connection thread, if one runs, has ended (a cancel does not end
  // this wait).
  void waitForConnectionEnd();
  // Status tick: the video frames counted since the previous tick, which this one becomes.
  uint32_t framesSinceLastTick();
  // Status tick: one more tick without new frames; true (and the count starts over) at the
  // `limit`-th in a row. noteFrames ends such a row.
  bool countTickWithoutFrames(uint32_t limit);
  void noteFrames() { noSignalTicks_.store(0); }

 private:
  // Fixed at construction.
  const SlotConstants& constants_;

  // Shared by every thread of the slot, each guarding itself.
  protocol::SessionLink link_;
  media::ChannelMedia media_;
  record::RecordingState recording_;
  Cancellation cancellation_;
  mutable std::mutex identityLock_;
  std::array<uint8_t, kIdentitySize> deviceIdentity_{};  // guarded by identityLock_

  // Connection thread.
  std::string did_;
  std::string password_;
  mutable std::mutex routeLock_;
  Route route_;  // guarded by routeLock_
  std::atomic<int32_t> relaySeconds_{-1};
  std::atomic<bool> statusTimerArmed_{false};
  std::atomic<bool> resumeRecording_{false};
  // The connection thread has not reached its end yet (it clears this, then notifies
  // cancellation_). Whether a procedure runs is the slot's state, the window thread's.
  std::atomic<bool> connectionThreadAlive_{false};

  // Control reader -> start sequence (set before cancellation_ is notified).
  std::atomic<bool> loginOk_{false};
  std::atomic<bool> handshakeDone_{false};

  // workerLock_: the std::thread handles; each alive mark is its own worker's to clear.
  std::mutex workerLock_;
  std::array<std::thread, kWorkerCount> workers_;  // guarded by workerLock_
  std::array<std::atomic<bool>, kWorkerCount> workerAlive_{};

  // Window thread only (the tick counters are also reset by resetStatistics).
  std::thread connectionThread_;
  std::thread stopThread_;
  std::atomic<uint32_t> framesAtLastTick_{0};
  std::atomic<uint32_t> noSignalTicks_{0};
};

// Identity prefixes of devices that have pan/tilt; each compared over its own length.
bool identityHasPanTilt(const uint8_t* identity, int size);

// "%u.%u.%u.%u" of an IPv4 address in host byte order.
std::string dottedAddress(uint32_t hostOrderIp);
// An IPv6 address (network byte order) in its shortest text form (RFC 5952), in brackets.
std::string bracketedIpv6(const std::array<uint8_t, 16>& address);
// The route a session information record (P2P_Check) names.
DeviceChannel::Route routeFromSessionInfo(const P2P_SessionInfo& info);
// The remote of a route as the status line shows it: "a.b.c.d:port" or "[v6]:port".
std::string remoteText(const DeviceChannel::Route& route);

}  // namespace voxa::app
