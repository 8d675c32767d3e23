// The program's sound output: one stream per slot on one wave-output device, so the sound server
// mixes the slots instead of playing them one after the other. Each stream keeps at most 32
// buffers in flight; finished buffers are reclaimed by the playing thread, never by the device.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "clock/clock.h"
#include "media/wave_output.h"

namespace voxa::media {

// Where the player's error messages go (the window shows them in a message box).
class AudioMessages {
 public:
  virtual ~AudioMessages() = default;
  // Any thread: shows `text`; must return without waiting for the window thread.
  virtual void audioMessage(const std::string& text) = 0;
};

// Caption of the player's message boxes.
inline constexpr const char* kAudioMessageCaption = " \n 0.7.0\n: Error Message . . .";

class AudioPlayer {
 public:
  static constexpr int kStreamCount = 4;      // one per slot
  static constexpr int kMaxInFlight = 32;     // buffers per stream handed to the device
  static constexpr int kFullWaitMs = 26;      // pause while a stream has kMaxInFlight buffers out
  static constexpr int kStallLimitMs = 1000;  // a device that takes nothing for this long drops the frame
  static constexpr int kCloseLimitMs = 3000;  // close waits no longer than this for the device

  // `output`, `messages` and `clock` must outlive the player.
  AudioPlayer(WaveOutput& output, AudioMessages& messages, Clock& clock);
  ~AudioPlayer();  // closes
  AudioPlayer(const AudioPlayer&) = delete;
  AudioPlayer& operator=(const AudioPlayer&) = delete;

  // Window thread, while no play runs: opens one stream per slot with the given format. 0 on
  // success; -1 after one message naming the failure (no device, or the device's refusal).
  int open(double samplesPerSecond, int bitsPerSample, int channels);
  // Audio thread of `slot` (1..4): hands a copy of `count` bytes to the slot's stream, first
  // waiting (26 ms steps) while 32 buffers are out. Returns `count`, or -1 when closed, when the
  // device refuses or stalls, or when memory is short ("GlobalAlloc failed." is shown then).
  int play(int slot, const uint8_t* bytes, int32_t count);
  // Window thread, after every audio thread has ended: waits until every stream's buffers are
  // back (bounded by kCloseLimitMs), then closes the streams. Returns 0.
  int close();

  // Any thread: true between a successful open and close.
  bool isOpen() const { return open_.load(); }
  // Any thread: buffers of `slot` handed to the device and not yet reclaimed.
  int queuedCount(int slot);

 private:
  // One slot's stream with its counters. The device reports finished buffers into doneStack;
  // the playing thread reclaims them.
  struct SlotStream : WaveDoneHandler {
    std::unique_ptr<WaveStream> stream;  // window thread sets and clears, while no play runs
    std::mutex lock;                     // guards the three fields below; held for a few instructions
    int queuedCount = 0;                 // reserved or in flight, never above kMaxInFlight
    int doneCount = 0;
    std::array<WaveBuffer*, kMaxInFlight> doneStack{};

    void onWaveDone(WaveBuffer* buffer) override;
    // Releases every finished buffer; returns how many.
    int reclaimAll();
    // Takes one of the kMaxInFlight places; false when all are taken.
    bool reserve();
    void unreserve();
  };

  bool waitForPlace(SlotStream& slot);
  void closeStreams();

  WaveOutput& output_;
  AudioMessages& messages_;
  Clock& clock_;
  std::atomic<bool> open_{false};
  std::array<SlotStream, kStreamCount> slots_;
};

// The player's text for a refused open.
const char* waveOpenMessage(WaveOpenResult result);

}  // namespace voxa::media
