// Fuzzes the sound path of a slot: audio frames (clear media header and payload) of any codec,
// length and timestamp through the slot's ADPCM decoder, pacing and PCM pass-through into a sound
// device that finishes every buffer at once, on a virtual clock. Input: frames, each a 2-byte
// big-endian size and that many bytes (the last one cut short by the end of the input).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "media/audio_player.h"
#include "media/slot_audio.h"

using namespace voxa::media;

namespace {

class VirtualClock : public voxa::Clock {
 public:
  uint32_t tickMs() override { return now; }
  void sleepMs(int ms) override {
    if (ms < 0) std::abort();
    now += static_cast<uint32_t>(ms);
  }
  uint32_t now = 1000;
};

// Takes every buffer and hands it back at once, checking that none is empty.
class InstantStream : public WaveStream {
 public:
  explicit InstantStream(WaveDoneHandler& handler) : handler_(handler) {}
  bool write(WaveBuffer* buffer) override {
    if (buffer == nullptr || buffer->size <= 0 || !buffer->samples) std::abort();
    handler_.onWaveDone(buffer);
    return true;
  }
  void reset() override {}

 private:
  WaveDoneHandler& handler_;
};

class InstantOutput : public WaveOutput {
 public:
  int deviceCount() override { return 1; }
  WaveOpenResult openStream(const WaveFormat&, WaveDoneHandler& handler,
                            std::unique_ptr<WaveStream>& stream) override {
    stream = std::make_unique<InstantStream>(handler);
    return WaveOpenResult::Ok;
  }
};

class NoMessages : public AudioMessages {
 public:
  void audioMessage(const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VirtualClock clock;
  InstantOutput output;
  NoMessages messages;
  AudioPlayer player(output, messages, clock);
  if (player.open(8000, 16, 1) != 0) std::abort();
  SlotAudio slot(clock, player, 1);
  size_t at = 0;
  while (at + 2 <= size) {
    const size_t wanted = static_cast<size_t>(data[at]) << 8 | data[at + 1];
    at += 2;
    const size_t frame = wanted < size - at ? wanted : size - at;
    slot.playAudioFrame(data + at, static_cast<int32_t>(frame));
    at += frame;
    clock.now += 40;
  }
  if (slot.decoder().stepIndex() < 0 || slot.decoder().stepIndex() > 88) std::abort();
  player.close();
  return 0;
}
