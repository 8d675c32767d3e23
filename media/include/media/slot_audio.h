// One slot's sound: ADPCM frames decoded with the slot's own decoder state, paced by their
// timestamps against the slot's own marks, and played on the slot's own stream; PCM frames are
// passed through. Keeping all of it per slot lets two cameras play at once without corrupting
// each other's decoder state or queueing behind each other.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "clock/clock.h"
#include "media/adpcm_decoder.h"
#include "media/audio_player.h"
#include "media/audio_sink.h"

namespace voxa::media {

class SlotAudio {
 public:
  static constexpr int kBlockBytes = 160;                 // ADPCM bytes of one block
  static constexpr int kBlockPcmBytes = 4 * kBlockBytes;  // 320 samples of 16 bits
  static constexpr int kBlocksPerChunk = 4;               // blocks the PCM buffer holds
  static constexpr int kDropEvery = 1000;                 // one ADPCM frame in this many is dropped
  static constexpr uint32_t kMaxPaceDelayMs = 499;        // longer delays are not waited for

  // `clock` and `player` must outlive this object; `slot` is 1..4.
  SlotAudio(Clock& clock, AudioPlayer& player, int slot) : clock_(clock), player_(player), slot_(slot) {}

  // Audio thread of the slot: plays one frame (clear 16-byte media header and payload, `size`
  // bytes in all; the bytes stay the caller's). Other codecs and short frames are ignored.
  void playAudioFrame(const uint8_t* packet, int32_t size);

  // Audio thread of the slot (or tests, when it does not run).
  uint32_t dropCounter() const { return dropCounter_; }
  const AdpcmDecoder& decoder() const { return decoder_; }

 private:
  void playAdpcm(const uint8_t* payload, uint32_t length, uint32_t timestampMs);
  // Sleeps until the frame's time has come (if it is 1..499 ms ahead).
  void pace(uint32_t timestampMs);
  void rebase(uint32_t timestampMs);

  Clock& clock_;
  AudioPlayer& player_;
  const int slot_;
  // Audio thread of the slot only; live as long as the program, never reset.
  AdpcmDecoder decoder_;
  std::array<int16_t, kBlocksPerChunk * kBlockBytes * 2> pcm_{};
  uint32_t baseTick_ = 0;
  uint32_t baseTimestamp_ = 0;
  uint32_t latestTick_ = 0;
  uint32_t dropCounter_ = 0;
};

// The program's audio sink: each slot's frames go through that slot's own SlotAudio to its own
// stream of `player`.
class SlotAudioSink : public AudioSink {
 public:
  // `clock` and `player` must outlive the sink.
  SlotAudioSink(Clock& clock, AudioPlayer& player);
  // Audio thread of `slot` (1..4); other slots are ignored.
  void playAudioFrame(int slot, const uint8_t* packet, int32_t size) override;

 private:
  std::array<std::unique_ptr<SlotAudio>, AudioPlayer::kStreamCount> slots_;  // each used by its audio thread
};

}  // namespace voxa::media
