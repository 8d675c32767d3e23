/*
 * Creates a file that must not exist yet and writes to it through a plain descriptor, with one set
 * of small wrappers for Windows and one for POSIX. An OutputFile owns its descriptor from create
 * until close or destruction, and failed operations leave their text in error_.
 */
#include "record/output_file.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace voxa::record {

namespace {

#ifdef _WIN32
int openExclusive(const char* path) {
  int fd = -1;
  // Binary mode stops the runtime from expanding newline bytes; others may read the file while it
  // grows but not write to it. fd stays -1 on failure.
  _sopen_s(&fd, path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _SH_DENYWR, _S_IREAD | _S_IWRITE);
  return fd;
}
long long writeSome(int fd, const uint8_t* data, size_t size) {
  // _write returns an int, so a chunk is held to 1 GiB; the loop in write sends the rest.
  const unsigned chunk = size > 0x40000000 ? 0x40000000U : static_cast<unsigned>(size);
  return _write(fd, data, chunk);
}
int truncateTo(int fd, uint64_t length) {
  return _chsize_s(fd, static_cast<long long>(length)) == 0 ? 0 : -1;
}
int closeFile(int fd) { return _close(fd); }
#else
// O_EXCL makes the existence check and the creation one step, so two creators cannot both get the
// name.
int openExclusive(const char* path) { return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644); }
long long writeSome(int fd, const uint8_t* data, size_t size) { return ::write(fd, data, size); }
int truncateTo(int fd, uint64_t length) { return ::ftruncate(fd, static_cast<off_t>(length)); }
int closeFile(int fd) { return ::close(fd); }
#endif

std::string describeErrno(const char* what, int code) {
  return std::string(what) + ": " + std::strerror(code);
}

}  // namespace

OutputFile::CreateResult OutputFile::create(const std::string& path, std::unique_ptr<OutputFile>* file,
                                            std::string* error) {
  const int fd = openExclusive(path.c_str());
  if (fd < 0) {
    // Told apart from other failures so that the caller can try another name; error is left
    // untouched.
    if (errno == EEXIST) return CreateResult::NameTaken;
    if (error != nullptr) *error = describeErrno("cannot create file", errno);
    return CreateResult::Failed;
  }
  file->reset(new OutputFile(fd));
  return CreateResult::Created;
}

OutputFile::~OutputFile() { close(); }

void OutputFile::noteError(const char* what) { error_ = describeErrno(what, errno); }

// Loops because the system may take fewer bytes than offered. On failure a part of the data may
// already be in the file.
bool OutputFile::write(const uint8_t* data, size_t size) {
  if (descriptor_ < 0) {
    error_ = "file is closed";
    return false;
  }
  while (size > 0) {
    const long long done = writeSome(descriptor_, data, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      // A write that takes nothing sets no errno; a full disk is reported in its place.
      if (done == 0) errno = ENOSPC;
      noteError("write failed");
      return false;
    }
    data += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

// The write position does not move, so a write after shortening would leave a gap of zeros.
bool OutputFile::truncate(uint64_t length) {
  if (descriptor_ < 0 || truncateTo(descriptor_, length) != 0) {
    noteError("cannot shorten file");
    return false;
  }
  return true;
}

bool OutputFile::close() {
  if (descriptor_ < 0) return true;
  const int fd = descriptor_;
  // Cleared before the close, so a second call cannot close a number the system has since given to
  // another file.
  descriptor_ = -1;
  if (closeFile(fd) != 0) {
    noteError("close failed");
    return false;
  }
  return true;
}

}  // namespace voxa::record
