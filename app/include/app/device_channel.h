// One slot's state while the program runs, and the table of per-slot constants that lets one
// implementation serve all four slots.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "app/cancellation.h"
#include "media/channel_media.h"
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

// A worker thread with its "still running" mark, which the thread clears as its last action.
struct WorkerThread {
  std::thread thread;  // guarded by DeviceChannel::workerLock
  std::atomic<bool> alive{false};
};

// One slot: the parts its lower layers own (session link, media, recording) and the channel
// control state around them. The record lives as long as the Player; it is never reset as a whole.
//
// Lock order of a slot: workerLock -> the session link's key lock -> the transport library's lock
// -> the transport's endpoint lock. A thread holding one may take only those to its right. Workers
// never take workerLock: closeSession holds it while it waits for them. The other locks (device
// identity, frame queues, window port) are leaves: nothing is taken or called while one is held.
struct DeviceChannel {
  explicit DeviceChannel(const SlotConstants& c) : constants(c), slot(c.slot) {}
  DeviceChannel(const DeviceChannel&) = delete;
  DeviceChannel& operator=(const DeviceChannel&) = delete;

  // ---- Fixed at construction; every thread reads them. ----
  const SlotConstants& constants;
  const int slot;

  // ---- Shared by every thread of the slot, each part guarding itself (atomics, own locks). ----
  // Session handle, running flag and session key.
  protocol::SessionLink link;
  // Queues, decoder and bit rate of the data reader, audio and recording threads.
  media::ChannelMedia media;
  // Key-frame gate, pacing and counts of the recording thread.
  record::RecordingState recording;
  // Stop or shutdown cancels, a launch resets; the slot's procedures wait on it instead of polling.
  Cancellation cancellation;
  // Device identity of the last MSG_DEVICE_INFO (control reader writes); guarded by identityLock_.
  std::array<uint8_t, kIdentitySize> identity() const;
  void setIdentity(const uint8_t* bytes16);

  // ---- Connection thread: written by the connection procedure, read by others as noted. ----
  // Copied at each connection, before the workers start (thread creation publishes them).
  std::string did;
  std::string password;
  // Session information of the current connection; the status tick reads it.
  std::atomic<uint32_t> remoteIp{0};
  std::atomic<uint16_t> remotePort{0};
  std::atomic<uint8_t> mode{0};
  // Seconds through a relay, -1 when not counted: the connection procedure sets 0 or -1, the
  // one-second tick counts, the stop procedure sets -1.
  std::atomic<int32_t> relaySeconds{-1};
  // The status timer is armed (the connection procedure arms it, shutdown kills it).
  std::atomic<bool> statusTimerArmed{false};
  // The connection thread has not reached its end yet; the stop thread waits on it (the end
  // notifies `cancellation`). Whether a procedure runs is the slot's state, the window thread's.
  std::atomic<bool> connectionThreadAlive{false};
  // A recording lost with its session resumes with the next connection: the window thread sets
  // and forgets it, the connection procedure reads it.
  std::atomic<bool> resumeRecording{false};

  // ---- Control reader -> start sequence: the login's outcome. ----
  // The control reader sets them (then notifies `cancellation`); the start sequence clears them.
  std::atomic<bool> loginOk{false};
  std::atomic<bool> handshakeDone{false};

  // ---- workerLock: the four workers, in creation order. ----
  // The std::thread members are guarded by workerLock, which also serialises closeSession and the
  // start sequence's thread creation; each alive mark is its own worker's to clear.
  std::mutex workerLock;
  WorkerThread dataReader;
  WorkerThread controlReader;
  WorkerThread recordingThread;
  WorkerThread audioThread;

  // ---- Window thread only. ----
  // The connection and stop threads' handles (created, joined and replaced by the window thread).
  std::thread connectionThread;
  std::thread stopThread;
  // What the status tick keeps between ticks.
  std::atomic<uint32_t> framesAtLastTick{0};
  std::atomic<uint32_t> noSignalTicks{0};

 private:
  mutable std::mutex identityLock_;
  std::array<uint8_t, kIdentitySize> deviceIdentity_{};  // guarded by identityLock_
};

// Identity prefixes of devices that have pan/tilt; each compared over its own length.
bool identityHasPanTilt(const uint8_t* identity, int size);

// "%u.%u.%u.%u" of an IPv4 address in host byte order.
std::string dottedAddress(uint32_t hostOrderIp);

}  // namespace voxa::app
