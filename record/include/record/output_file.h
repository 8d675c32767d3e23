// A recording's file on disk: created only when its name is free, written straight through to the
// operating system (no buffer of its own), and cut back to a length when a write fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace voxa::record {

class OutputFile {
 public:
  enum class CreateResult { Created, NameTaken, Failed };

  // Calling thread: creates `path` for writing, never replacing an existing file. On Failed,
  // `error` says why.
  static CreateResult create(const std::string& path, std::unique_ptr<OutputFile>* file, std::string* error);
  // Closes the file when close() was not called.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Owner thread: appends all `size` bytes; false (with errorText set) when the system refused any
  // of them; some may have reached the file then.
  bool write(const uint8_t* data, size_t size);
  // Owner thread: cuts the file back to `length` bytes; false when the system refused.
  bool truncate(uint64_t length);
  // Owner thread: closes the file; false when the system reported a failure. Idempotent.
  bool close();
  // Owner thread: the description of the last failure.
  const std::string& errorText() const { return error_; }

 private:
  explicit OutputFile(int descriptor) : descriptor_(descriptor) {}
  void noteError(const char* what);

  int descriptor_ = -1;  // owner thread; -1 once closed
  std::string error_;    // owner thread
};

}  // namespace voxa::record
