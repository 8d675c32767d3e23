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

  const SlotConstants& constants;
  const int slot;

  // Session handle, running flag and session key, shared by every thread of the slot.
  protocol::SessionLink link;
  // Connection thread only, written before the workers start (thread creation publishes them).
  std::string did;
  std::string password;

  // Device identity of the last MSG_DEVICE_INFO; guarded by identityLock.
  std::array<uint8_t, kIdentitySize> identity() const;
  void setIdentity(const uint8_t* bytes16);

  // Control reader sets (then notifies `cancellation`), start sequence clears.
  std::atomic<bool> loginOk{false};
  std::atomic<bool> handshakeDone{false};

  // Session information of the current connection (connection thread writes, timers read).
  std::atomic<uint32_t> remoteIp{0};
  std::atomic<uint16_t> remotePort{0};
  std::atomic<uint8_t> mode{0};
  std::atomic<int32_t> relaySeconds{-1};

  // Workers, in creation order. The std::thread members are guarded by workerLock, which also
  // serialises closeSession and the start sequence's thread creation.
  std::mutex workerLock;
  WorkerThread dataReader;
  WorkerThread controlReader;
  WorkerThread recordingThread;
  WorkerThread audioThread;

  // Connection and stop threads: the std::thread members belong to the window thread. Whether a
  // procedure runs is the slot's state (the window thread's); the mark below only says the
  // connection thread has not yet reached its end, for the stop thread that waits for it.
  std::thread connectionThread;
  std::atomic<bool> connectionThreadAlive{false};  // its end notifies `cancellation`
  // Stop or shutdown cancels, Start resets; the slot's procedures wait on it instead of polling.
  Cancellation cancellation;
  std::thread stopThread;

  // The status timer is armed (connection thread arms, window thread kills at shutdown).
  std::atomic<bool> statusTimerArmed{false};

  // Statistics the status tick keeps (window thread).
  std::atomic<uint32_t> framesAtLastTick{0};
  std::atomic<uint32_t> noSignalTicks{0};

  // Queues, decoder and bit rate of the data reader, audio and recording threads.
  media::ChannelMedia media;
  // Key-frame gate, pacing and counts of the recording thread.
  record::RecordingState recording;
  // A recording lost with its session resumes with the next connection (window thread sets,
  // connection thread reads and clears).
  std::atomic<bool> resumeRecording{false};

 private:
  mutable std::mutex identityLock_;
  std::array<uint8_t, kIdentitySize> deviceIdentity_{};  // guarded by identityLock_
};

// Identity prefixes of devices that have pan/tilt; each compared over its own length.
bool identityHasPanTilt(const uint8_t* identity, int size);

// "%u.%u.%u.%u" of an IPv4 address in host byte order.
std::string dottedAddress(uint32_t hostOrderIp);

}  // namespace voxa::app
