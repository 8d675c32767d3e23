// Seams of the channel core: time, the restart delay's random source, and the recording and audio
// stages that other parts of the program plug in.
#pragma once

#include <cstdint>
#include <functional>

namespace voxa::app {

// Monotonic millisecond clock and sleeping, injectable so tests can see and shorten pauses.
class Clock {
 public:
  virtual ~Clock() = default;
  // Any thread: milliseconds of a monotonic clock, wrapping at 2^32.
  virtual uint32_t tickMs() = 0;
  // Any thread: blocks the calling thread for `ms` milliseconds.
  virtual void sleepMs(int ms) = 0;
};

// The real monotonic clock.
class SystemClock : public Clock {
 public:
  uint32_t tickMs() override;
  void sleepMs(int ms) override;
};

// Any thread (window and connection threads, possibly at once): a number in 0..32767 for the
// restart delay, seeded from `seedTick`.
using RestartRandom = std::function<int(uint32_t seedTick)>;

// The C library's generator seeded with the tick count.
int defaultRestartRandom(uint32_t seedTick);

// The recording stage of a slot. The core calls it at the moments recording must start, stop or
// see a frame; the recording subsystem implements it. Slots are 1..4.
class Recorder {
 public:
  virtual ~Recorder() = default;
  // Any thread: true while the slot records.
  virtual bool isRecording(int slot) = 0;
  // Window or stop thread: ends the slot's recording; true when it was on.
  virtual bool stopRecording(int slot) = 0;
  // Connection thread: the Record command, run when a connection resumes a lost recording.
  virtual void recordCommand(int slot) = 0;
  // Window thread, every second: refreshes the recording time boxes.
  virtual void refreshRecordingTimes() = 0;
  // Window thread: a rotation timer (106..109) fired.
  virtual void onRotationTimer(int slot) = 0;
  // Recording thread: one paced, counted video frame (clear header + payload), to be written
  // while recording is on.
  virtual void writeVideoFrame(int slot, const uint8_t* packet, int32_t size) = 0;
};

// Recording not built in: nothing records, frames are passed over.
class NoRecorder : public Recorder {
 public:
  bool isRecording(int) override { return false; }
  bool stopRecording(int) override { return false; }
  void recordCommand(int) override {}
  void refreshRecordingTimes() override {}
  void onRotationTimer(int) override {}
  void writeVideoFrame(int, const uint8_t*, int32_t) override {}
};

// Where the audio thread hands each audio frame (clear header + payload).
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // Audio thread of `slot`: plays one frame; the bytes stay the caller's.
  virtual void playAudioFrame(int slot, const uint8_t* packet, int32_t size) = 0;
};

// No audio device: frames are taken from the queue and dropped.
class SilentAudioSink : public AudioSink {
 public:
  void playAudioFrame(int, const uint8_t*, int32_t) override {}
};

}  // namespace voxa::app
