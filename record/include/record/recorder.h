// The recording stage of a slot: the channel core calls it at the moments a recording must start,
// stop or see a frame; the recording subsystem implements it. Slots are 1..4.
#pragma once

#include <cstdint>

namespace voxa::record {

class Recorder {
 public:
  virtual ~Recorder() = default;
  // Any thread: true while the slot records.
  virtual bool isRecording(int slot) = 0;
  // Window or stop thread: ends the slot's recording; true when it was on.
  virtual bool stopRecording(int slot) = 0;
  // Window thread (the Record button) or connection thread (resuming a lost recording): the
  // Record command; a slot already recording keeps its file.
  virtual void recordCommand(int slot) = 0;
  // Window thread: the StopRec command: ends the recording and shows Record again.
  virtual void stopRecCommand(int slot) = 0;
  // Window thread, every second: refreshes the recording time boxes.
  virtual void refreshRecordingTimes() = 0;
  // Window thread: a rotation timer (106..109) fired.
  virtual void onRotationTimer(int slot) = 0;
  // Recording thread: one paced, counted video frame (clear header + payload), to be written
  // while recording is on; the bytes stay the caller's.
  virtual void writeVideoFrame(int slot, const uint8_t* packet, int32_t size) = 0;
};

// Recording not built in: nothing records, frames are passed over.
class NoRecorder : public Recorder {
 public:
  bool isRecording(int) override { return false; }
  bool stopRecording(int) override { return false; }
  void recordCommand(int) override {}
  void stopRecCommand(int) override {}
  void refreshRecordingTimes() override {}
  void onRotationTimer(int) override {}
  void writeVideoFrame(int, const uint8_t*, int32_t) override {}
};

}  // namespace voxa::record
