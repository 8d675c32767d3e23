// When each slot records, into which files, and when a new file begins: the Record and StopRec
// commands, "Record all" / "StopRec all", file rotation, the recording-time boxes, resumption after
// a lost session, and the recording thread's writing of each frame.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "record/mp4_recording.h"
#include "record/recorder.h"
#include "record/recording_files.h"

namespace voxa::record {

constexpr int kRecordingSlots = 4;
constexpr int kMinRotationMinutes = 1;
constexpr int kMaxRotationMinutes = 60;
extern const char* const kRotationMessage;  // "Recorded file rotate duration should be 1~60!"
extern const char* const kRotationCaption;  // "Tips"

// What recording asks of the program around it. Every method may be called from any thread and
// returns without waiting for the window thread.
class RecordingPort {
 public:
  virtual ~RecordingPort() = default;
  // The slot's RecTime text as the settings store returns it ("60" when the value is empty).
  virtual std::string rotationMinutesText(int slot) = 0;
  // The slot's SaveFilePath text (the documents folder when the value is empty).
  virtual std::string saveFolderSetting(int slot) = 0;
  // The slot's recording-time box shows `text`.
  virtual void setRecordingTimeText(int slot, const std::string& text) = 0;
  // The slot's StopRec button takes the Record button's place (`recording`) or the other way round.
  virtual void showRecordingButtons(int slot, bool recording) = 0;
  // Arms (replacing) or disarms the slot's rotation timer; each tick comes back as onRotationTimer.
  virtual void armRotationTimer(int slot, int periodMs) = 0;
  virtual void killRotationTimer(int slot) = 0;
  // A modal information box.
  virtual void showMessageBox(const std::string& text, const std::string& caption) = 0;
};

// Wall-clock time for file names and the recording-time boxes.
class WallClock {
 public:
  virtual ~WallClock() = default;
  // Any thread: seconds since the epoch.
  virtual int64_t nowSeconds() = 0;
  // Any thread: `seconds` as local date and time.
  virtual std::tm localTime(int64_t seconds) = 0;
};

// The system's clock and time zone.
class SystemWallClock : public WallClock {
 public:
  int64_t nowSeconds() override;
  std::tm localTime(int64_t seconds) override;
};

class RecordingControl : public Recorder {
 public:
  // Calling thread. `port` and `clock` outlive the control; debug lines of the sessions go to
  // `debugOut` (null: nowhere).
  RecordingControl(RecordingPort& port, WallClock& clock, std::FILE* debugOut = stdout,
                   size_t maxPath = kMaxRecordingPath);
  // Closes every open file.
  ~RecordingControl() override;
  RecordingControl(const RecordingControl&) = delete;
  RecordingControl& operator=(const RecordingControl&) = delete;

  // Window or connection thread: the Record command of slot 1..4; a slot already recording keeps
  // its file.
  void recordCommand(int slot) override;
  // Window thread: the StopRec command.
  void stopRecCommand(int slot) override;
  // Any thread but the recording thread: ends the slot's recording, closing its file; true when it
  // was on.
  bool stopRecording(int slot) override;
  // Window thread: the slot's rotation timer fired. The minutes are read again; the current file
  // ends where the next one begins, at the next key frame.
  void onRotationTimer(int slot) override;
  // Window thread, every second: the recording-time boxes.
  void refreshRecordingTimes() override;
  // Any thread: the slot records.
  bool isRecording(int slot) override;

  // Recording thread of `slot`: one paced video frame (clear media header + payload); written while
  // recording is on, the file created with the first such frame. The bytes stay the caller's.
  void writeVideoFrame(int slot, const uint8_t* packet, int32_t size) override;
  // Recording thread of `slot`: the same for a payload (Annex B) with its timestamp and key-frame mark.
  void writeVideoPayload(int slot, const uint8_t* payload, uint32_t size, uint32_t timestampMs,
                         bool isKeyFrame);

  // Any thread: the name of the slot's current file (empty when none) and the bytes it took.
  std::string currentFile(int slot) const;
  uint64_t bytesWritten(int slot) const;

 private:
  struct Slot {
    mutable std::mutex recordLock;  // guards the fields below it up to recordStartTime
    bool recording = false;
    bool fileOpen = false;
    bool fileFailed = false;   // the file failed: nothing is written until Record or rotation
    bool rotationDue = false;  // the current file ends at the next key frame
    std::unique_ptr<Mp4Recording> session;
    std::string saveFolder;
    std::string failure;  // why there is no usable file; shown in the recording-time box
    std::string fileName;
    uint64_t closedBytes = 0;  // bytes of the files of this recording that are closed
    std::atomic<int64_t> recordStartTime{0};
    std::atomic<bool> recordingSeen{
        false};  // `recording` for readers that must not wait; written under the lock
  };

  Slot& slotState(int slot) { return slots_[slot - 1]; }
  const Slot& slotState(int slot) const { return slots_[slot - 1]; }
  // Reads and checks the slot's minutes; shows the message box when they are not 1..60.
  bool readRotationMinutes(int slot, int* minutes);
  bool startRecording(int slot);
  // Under the slot's record lock: opens the slot's next file, named by `local`, into its session.
  bool openRecordingFile(int slot, Slot& s, const std::tm& local);
  // Under the slot's record lock: ends the current file and starts a session for the next one.
  void replaceSession(Slot& s);
  void noteFailure(Slot& s, const std::string& what);

  RecordingPort& port_;
  WallClock& clock_;
  std::FILE* debugOut_;
  const size_t maxPath_;
  std::array<Slot, kRecordingSlots> slots_;
};

}  // namespace voxa::record
