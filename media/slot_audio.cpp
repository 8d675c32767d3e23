#include "media/slot_audio.h"

#include <algorithm>

#include "protocol/packet.h"

namespace voxa::media {

void SlotAudio::playAudioFrame(const uint8_t* packet, int32_t size) {
  if (packet == nullptr || size < protocol::kHeaderSize) return;
  const protocol::PacketHeader header(packet);
  const uint8_t* payload = packet + protocol::kHeaderSize;
  // Never read past what arrived, whatever the header claims.
  const uint32_t length =
      std::min(header.mediaPayloadLength(), static_cast<uint32_t>(size - protocol::kHeaderSize));
  if (header.codecId() == protocol::CODEC_PCM) {
    if (length > 0) player_.play(slot_, payload, static_cast<int32_t>(length));
  } else if (header.codecId() == protocol::CODEC_ADPCM) {
    playAdpcm(payload, length, header.timestampMs());
  }
}

void SlotAudio::rebase(uint32_t timestampMs) {
  baseTimestamp_ = timestampMs;
  baseTick_ = clock_.tickMs();
}

void SlotAudio::pace(uint32_t timestampMs) {
  const uint32_t now = clock_.tickMs();
  latestTick_ = now;
  if (baseTimestamp_ == 0 || baseTick_ == 0) rebase(timestampMs);
  if (now < baseTick_ || timestampMs < baseTimestamp_) rebase(timestampMs);
  const uint32_t delay = (timestampMs - baseTimestamp_) - (now - baseTick_);
  if (delay >= 1 && delay <= kMaxPaceDelayMs) clock_.sleepMs(static_cast<int>(delay));
}

void SlotAudio::playAdpcm(const uint8_t* payload, uint32_t length, uint32_t timestampMs) {
  const uint32_t blocks = length / kBlockBytes;
  // The whole frame is one unit for pacing and for the drop count, however many blocks it has.
  pace(timestampMs);
  bool dropped = false;
  if (++dropCounter_ >= kDropEvery) {
    dropCounter_ = 0;
    dropped = true;
  }
  // Decoded (even when dropped, so the state keeps following the camera's encoder) and played
  // four blocks at a time, the most the PCM buffer holds.
  for (uint32_t first = 0; first < blocks; first += kBlocksPerChunk) {
    const uint32_t chunk = std::min<uint32_t>(kBlocksPerChunk, blocks - first);
    for (uint32_t b = 0; b < chunk; ++b) {
      decoder_.decodeAdpcm(payload + (first + b) * kBlockBytes, kBlockBytes,
                           pcm_.data() + static_cast<size_t>(b) * kBlockBytes * 2);
    }
    if (!dropped) {
      player_.play(slot_, reinterpret_cast<const uint8_t*>(pcm_.data()),
                   static_cast<int32_t>(chunk * kBlockPcmBytes));
    }
  }
}

SlotAudioSink::SlotAudioSink(Clock& clock, AudioPlayer& player) {
  for (size_t i = 0; i < slots_.size(); ++i)
    slots_[i] = std::make_unique<SlotAudio>(clock, player, static_cast<int>(i) + 1);
}

void SlotAudioSink::playAudioFrame(int slot, const uint8_t* packet, int32_t size) {
  if (slot < 1 || slot > AudioPlayer::kStreamCount) return;
  slots_[static_cast<size_t>(slot - 1)]->playAudioFrame(packet, size);
}

}  // namespace voxa::media
