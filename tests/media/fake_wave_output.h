// A wave-output device for exact buffer accounting: it keeps every written buffer until the test
// finishes it, and records what was written.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "media/audio_player.h"
#include "media/wave_output.h"

namespace voxa::testing {

class FakeWaveOutput : public media::WaveOutput {
 public:
  struct Stream : media::WaveStream {
    FakeWaveOutput* owner = nullptr;
    media::WaveDoneHandler* handler = nullptr;
    std::deque<media::WaveBuffer*> held;  // guarded by owner->lock
    bool refuseWrites = false;
    ~Stream() override { reset(); }
    bool write(media::WaveBuffer* buffer) override;
    void reset() override;
  };

  int devices = 1;
  media::WaveOpenResult openResult = media::WaveOpenResult::Ok;
  int opens = 0;

  int deviceCount() override { return devices; }
  media::WaveOpenResult openStream(const media::WaveFormat& format, media::WaveDoneHandler& handler,
                                   std::unique_ptr<media::WaveStream>& stream) override;

  // Test thread: the device finishes up to `count` of stream `index`'s oldest buffers.
  int finish(int index, int count);
  // Bytes written to stream `index`, in order, and the sizes of the writes.
  std::vector<uint8_t> bytes(int index);
  std::vector<int32_t> writeSizes(int index);
  int held(int index);

  std::mutex lock;
  std::vector<Stream*> streams;  // in opening order; guarded by lock
  std::vector<std::vector<uint8_t>> written;
  std::vector<std::vector<int32_t>> sizes;
  media::WaveFormat lastFormat;
};

// A virtual clock: sleeping advances it at once; `onSleep` lets a test act during a pause.
class FakeClock : public voxa::Clock {
 public:
  uint32_t now = 1000;
  std::vector<int> sleeps;
  std::function<void(int)> onSleep;
  uint32_t tickMs() override { return now; }
  void sleepMs(int ms) override {
    sleeps.push_back(ms);
    now += static_cast<uint32_t>(ms);
    if (onSleep) onSleep(ms);
  }
};

class RecordedMessages : public media::AudioMessages {
 public:
  void audioMessage(const std::string& text) override {
    std::lock_guard guard(lock);
    texts.push_back(text);
  }
  std::mutex lock;
  std::vector<std::string> texts;
};

}  // namespace voxa::testing
