// One MP4 file with one H.264 track, written as fragments (a fragment at every key frame and at
// least every second) so that a file cut short by a crash or a power cut still plays up to its last
// complete fragment. Samples are length-prefixed NAL units (4-byte big-endian lengths).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "record/nal_units.h"
#include "record/output_file.h"

namespace voxa::record {

class Mp4Writer {
 public:
  static constexpr uint32_t kTimeScale = 120000;  // ticks per second of the track
  static constexpr int64_t kMaxFragmentMicroseconds = 1000000;

  // Calling thread: a writer on `file`, which it owns from now on; `path` is the file's name (used
  // to remove a file that never received a track).
  Mp4Writer(std::unique_ptr<OutputFile> file, std::string path);
  // Closes the file (see close()).
  ~Mp4Writer();
  Mp4Writer(const Mp4Writer&) = delete;
  Mp4Writer& operator=(const Mp4Writer&) = delete;

  // Owner thread, once: declares the H.264 track (parameter sets are NAL units without start codes,
  // the first SPS describes `format`) and writes the file's header. False when the file failed.
  bool addH264Track(const std::vector<std::vector<uint8_t>>& spsUnits,
                    const std::vector<std::vector<uint8_t>>& ppsUnits, const SpsInfo& format);
  // Owner thread: appends one sample lasting `durationTicks`, shown `compositionOffsetTicks` after
  // its decode time; `sync` marks a random access point. False when the track is missing or the
  // file failed; a failure ends the file at its last complete fragment and every later call returns
  // false.
  bool writeSample(const uint8_t* data, size_t size, uint32_t durationTicks, bool sync,
                   uint32_t compositionOffsetTicks = 0);
  // Owner thread: finishes the file (its last fragment and index). A file that never got a track is
  // removed, having nothing to play. False when the end could not be written; the file then ends at
  // its last complete fragment. Idempotent.
  bool close();

  // Owner thread.
  bool hasTrack() const { return muxer_ != nullptr; }
  bool failed() const { return failed_; }
  const std::string& errorText() const { return error_; }
  const std::string& path() const { return path_; }
  // Owner thread: bytes handed to the system so far.
  uint64_t bytesWritten() const { return written_; }

 private:
  struct Muxer;
  static int writeToFile(void* opaque, uint8_t* data, int size);
  bool flushToFile();
  std::string failureText(int avError) const;
  void fail(const std::string& what);
  void releaseMuxer();

  // All fields belong to the owner thread.
  std::unique_ptr<OutputFile> file_;
  std::string path_;
  std::unique_ptr<Muxer> muxer_;
  int64_t nextDecodeTime_ = 0;  // in track ticks
  uint64_t written_ = 0;        // bytes the file has taken
  uint64_t completeEnd_ = 0;    // file length after the last complete write
  bool failed_ = false;
  bool closed_ = false;
  std::string error_;
};

// Any thread: the avcC record (decoder configuration) of an H.264 track with 4-byte NAL lengths.
std::vector<uint8_t> makeAvcConfiguration(const std::vector<std::vector<uint8_t>>& spsUnits,
                                          const std::vector<std::vector<uint8_t>>& ppsUnits,
                                          const SpsInfo& format);

}  // namespace voxa::record
