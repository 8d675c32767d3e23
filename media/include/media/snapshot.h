// Snapshots: a picture saved as an uncompressed 24-bit BMP named after the slot and the local
// time, and the pending request that the window thread sets and the data reader thread fulfils.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "media/video_decoder.h"

namespace voxa::media {

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Any thread: the local time now (the platform's time zone).
LocalTime localTimeNow();

// Longest file path, in bytes, the platform opens as given; longer ones are refused, never cut.
size_t maxPathLength();

// Any thread: the whole BMP file for `picture`: 54 header bytes (height negative: rows top-down),
// then each row padded to a multiple of 4 bytes with zeros.
std::vector<uint8_t> bmpFile(const Picture& picture);

// "Video%d_%04d%02d%02d_%02d%02d%02d.bmp"; from `copy` 2 on, "_<copy>" before ".bmp".
std::string snapshotName(int slot, const LocalTime& time, int copy = 1);

struct SnapshotResult {
  bool saved = false;
  std::string path;  // the file written; on failure the path that was tried
};

// Data reader thread: writes `picture` into `folder` under the snapshot name of `slot` at `time`.
// An existing file is never replaced: the next free "_2", "_3", ... name is taken. Fails (nothing
// left behind) when the folder cannot be written, the path is longer than maxPathLength(), or a
// write fails.
SnapshotResult saveSnapshot(const Picture& picture, int slot, const std::string& folder,
                            const LocalTime& time);

// A slot's pending snapshot. The window thread asks (with the save folder read at that moment);
// the data reader thread takes the folder when it has a picture and clears the request once the
// file is written. A request given again meanwhile only refreshes the folder.
class SnapshotRequest {
 public:
  // Window thread: a snapshot is wanted, to go into `folder`.
  void request(const std::string& folder);
  // Any thread: true while a snapshot is pending (lock-free).
  bool pending() const { return pending_.load(); }
  // Data reader thread: the folder to save into; false when nothing is pending.
  bool take(std::string& folder) const;
  // Data reader thread: the snapshot is written.
  void fulfilled();
  // Window thread: forget a pending request.
  void cancel();

 private:
  std::atomic<bool> pending_{false};
  mutable std::mutex lock_;  // guards folder_
  std::string folder_;
};

}  // namespace voxa::media
