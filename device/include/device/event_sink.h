// Where a camera's event lines go: one line per session event, prefixed by the camera's DID.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace voxa::device {

// Receives the event lines. Any thread; implementations must be safe for concurrent calls.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void line(const std::string& text) = 0;
  // Media thread: the picture stamped `stampMs` (the camera's clock; `keyFrame` when it is one) has
  // been written into the transport of every session that streams; nothing by default (benchmarks
  // time the path from here).
  virtual void videoSent(uint32_t stampMs, bool keyFrame) {
    (void)stampMs;
    (void)keyFrame;
  }
};

// Writes each line to standard output at once.
class StdoutEventSink : public EventSink {
 public:
  void line(const std::string& text) override;

 private:
  std::mutex lock_;  // keeps lines of different threads apart
};

}  // namespace voxa::device
