// One recording file being written: turns a camera's H.264 access units (Annex B, millisecond
// timestamps, key-frame marks) into the samples of the file's one video track.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "record/mp4_writer.h"
#include "record/nal_units.h"
#include "record/picture_order.h"
#include "record/presentation_schedule.h"

namespace voxa::record {

// The duration a sample is given when it has no usable gap to the sample before it: the first
// sample of a file, a gap of a second or more, a timestamp that went backwards.
constexpr uint32_t kDefaultSampleTicks = 8000;
// Stands for "the track's default duration".
constexpr uint32_t kInvalidDuration = 0xFFFFFFFF;

// Any thread: the duration in track ticks of a sample stamped `timestampMs` when the sample before
// it was stamped `previousMs` (`first`: there was none). A zero gap gives one tick, since two
// samples cannot share a decode time.
uint32_t sampleDurationTicks(bool first, uint32_t previousMs, uint32_t timestampMs);

class Mp4Recording {
 public:
  enum class FrameResult {
    Written,        // the frame is a sample of the file (with B-frames it may wait a few frames
                    // for its presentation time before it reaches the file)
    Dropped,        // no track yet and the frame cannot start one, or the frame holds no picture
    NoFile,         // no file was attached
    NewFileNeeded,  // the frame starts a stream the file cannot hold, or a requested cut is due;
                    // nothing was written: hand the frame to a session on a new file
    FileFailed,     // the file failed (now or earlier) and has been ended
  };

  // Calling thread: a session without a file; the debug lines go to `debugOut` (null: nowhere).
  explicit Mp4Recording(std::FILE* debugOut = stdout);
  // Finishes the file (see close()).
  virtual ~Mp4Recording();
  Mp4Recording(const Mp4Recording&) = delete;
  Mp4Recording& operator=(const Mp4Recording&) = delete;

  // Owner thread: one access unit (Annex B, any start code form), its timestamp in milliseconds
  // and the camera's key-frame mark. The bytes stay the caller's and are not changed.
  virtual FrameResult writeFrame(const uint8_t* data, uint32_t length, uint32_t timestampMs, bool isKeyFrame);

  // Owner thread: the file this session writes; a session writes one file only.
  void setFile(std::unique_ptr<Mp4Writer> file);
  bool hasFile() const { return fileHandle_ != nullptr; }
  // Owner thread: 0 until the track was added, then its id.
  uint32_t trackId() const { return trackId_; }
  // Owner thread: the next frame that can begin a file (an IDR picture with its parameter sets)
  // gets NewFileNeeded, so a new file starts exactly there and no frame is lost or written twice.
  void requestCutAtKeyFrame() { cutRequested_ = true; }
  // Owner thread: finishes the file; false when its end could not be written. Idempotent.
  bool close();
  // Owner thread: why the file failed; empty while it is healthy.
  std::string failure() const;
  // Owner thread: bytes the file has taken so far.
  uint64_t bytesWritten() const { return fileHandle_ ? fileHandle_->bytesWritten() : 0; }

 private:
  struct FrameUnits {
    bool hasSlice = false;
    bool hasIdr = false;
    const NalUnit* firstSps = nullptr;
  };
  FrameUnits scanFrame(const uint8_t* data, uint32_t length);
  void rememberParameterSets();
  int addVideoTrack(const SpsInfo& format);
  void buildSample();
  bool writeReadySamples();

  std::FILE* debugOut_;
  // All fields belong to the thread that uses the session (one at a time, under the caller's lock).
  std::unique_ptr<Mp4Writer> fileHandle_;
  uint32_t trackId_ = 0;
  uint32_t lastTimestampMs_ = 0;
  bool hasLastTimestamp_ = false;
  bool cutRequested_ = false;
  SpsInfo trackFormat_;
  std::vector<uint8_t> trackSps_;                // first SPS of the track, to notice a new stream
  std::vector<std::vector<uint8_t>> latestSps_;  // parameter sets last seen in the stream
  std::vector<std::vector<uint8_t>> latestPps_;
  std::vector<uint8_t> pendingUnits_;  // length-prefixed units of frames without a picture
  std::vector<NalUnit> units_;         // scratch: units of the current frame
  std::vector<uint8_t> sample_;        // scratch: the current sample
  PictureOrderCounter pictureOrder_;
  std::unique_ptr<PresentationSchedule> schedule_;  // with the track: samples wait here for their times
};

}  // namespace voxa::record
