/*
 * Writes a picture as an uncompressed 24-bit BMP file under a name that is not taken yet, and
 * keeps the pending snapshot request. saveSnapshot checks the picture, builds the file in memory
 * and tries names until one can be created. A request stays pending after take, so a failed save
 * can be tried again with a later picture, until fulfilled or cancel clears it.
 */
#include "media/snapshot.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>

#if defined(_WIN32)
#include <cstdlib>
#else
#include <climits>
#endif

namespace voxa::media {
namespace {

constexpr int kMaxCopies = 1000;
constexpr uint32_t kHeaderBytes = 54;

void put16(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

enum class WriteOutcome { Written, Exists, Failed };

// Creates `path` only when it does not exist yet and writes `bytes`; a failed write removes it.
WriteOutcome writeNewFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  errno = 0;
  // Mode x makes the existence test and the creation one step, so two writers cannot claim the
  // same name.
  std::FILE* file = std::fopen(path.c_str(), "wbx");
  if (file == nullptr) return errno == EEXIST ? WriteOutcome::Exists : WriteOutcome::Failed;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Closing flushes the last bytes, so a full disk may show only here.
  const bool closed = std::fclose(file) == 0;
  if (written && closed) return WriteOutcome::Written;
  std::remove(path.c_str());
  return WriteOutcome::Failed;
}

}  // namespace

LocalTime localTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
#if defined(_WIN32)
  localtime_s(&parts, &now);
#else
  localtime_r(&now, &parts);
#endif
  return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec};
}

size_t maxPathLength() {
#if defined(_WIN32)
  return 259;  // MAX_PATH less the terminating zero
#else
  return PATH_MAX - 1;
#endif
}

std::vector<uint8_t> bmpFile(const Picture& picture) {
  const uint32_t width = static_cast<uint32_t>(picture.width);
  const uint32_t height = static_cast<uint32_t>(picture.height);
  // Rows are padded to a multiple of 4 bytes: 5 pixels need 15 bytes, and (15 + 3) & ~3 gives 16.
  const uint32_t stride = (width * 3 + 3) & ~3u;
  const uint32_t imageSize = stride * height;
  std::vector<uint8_t> out(kHeaderBytes + imageSize, 0);
  out[0] = 'B';
  out[1] = 'M';
  put32(out, 2, kHeaderBytes + imageSize);
  put32(out, 10, kHeaderBytes);
  put32(out, 14, 40);
  put32(out, 18, width);
  // A negative height marks the rows as stored top to bottom, the order in which they are copied
  // below.
  put32(out, 22, static_cast<uint32_t>(-static_cast<int32_t>(height)));
  put16(out, 26, 1);
  put16(out, 28, 24);
  put32(out, 34, imageSize);
  const size_t rowBytes = static_cast<size_t>(width) * 3;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = picture.bgr.data() + y * rowBytes;
    std::copy(row, row + rowBytes, out.begin() + kHeaderBytes + static_cast<ptrdiff_t>(y) * stride);
  }
  return out;
}

std::string snapshotName(int slot, const LocalTime& t, int copy) {
  char name[64];
  if (copy <= 1) {
    std::snprintf(name, sizeof name, "Video%d_%04d%02d%02d_%02d%02d%02d.bmp", slot, t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
  } else {
    std::snprintf(name, sizeof name, "Video%d_%04d%02d%02d_%02d%02d%02d_%d.bmp", slot, t.year, t.month, t.day,
                  t.hour, t.minute, t.second, copy);
  }
  return name;
}

SnapshotResult saveSnapshot(const Picture& picture, int slot, const std::string& folder,
                            const LocalTime& time) {
  SnapshotResult result;
  // bmpFile copies width * 3 bytes per row without checking, so a picture with too few bytes is
  // stopped here.
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.bgr.size() < static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height) * 3) {
    return result;
  }
  const std::vector<uint8_t> bytes = bmpFile(picture);
  for (int copy = 1; copy <= kMaxCopies; ++copy) {
    result.path = (std::filesystem::path(folder) / snapshotName(slot, time, copy)).string();
    if (result.path.size() > maxPathLength()) return result;
    const WriteOutcome outcome = writeNewFile(result.path, bytes);
    if (outcome == WriteOutcome::Written) {
      result.saved = true;
      return result;
    }
    // Only a taken name moves on to the next copy: the plain name first, then _2, _3 and so on up
    // to kMaxCopies.
    if (outcome == WriteOutcome::Failed) return result;
  }
  return result;
}

void SnapshotRequest::request(const std::string& folder) {
  {
    std::lock_guard guard(lock_);
    folder_ = folder;
  }
  // Set after the folder, so a reader that sees the request also finds its folder. A second
  // request before the first is fulfilled replaces the folder.
  pending_.store(true);
}

bool SnapshotRequest::take(std::string& folder) const {
  if (!pending_.load()) return false;
  std::lock_guard guard(lock_);
  folder = folder_;
  return true;
}

void SnapshotRequest::fulfilled() { pending_.store(false); }

void SnapshotRequest::cancel() { pending_.store(false); }

}  // namespace voxa::media
