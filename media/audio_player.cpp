/*
 * Plays sound through a fixed set of output streams, one per slot. A call to play reserves a place
 * in its slot, copies the bytes into a new buffer and hands that to the stream. The stream reports
 * finished buffers through onWaveDone, which only stacks them; a later reclaimAll deletes them and
 * frees their places. The slot's lock guards the stack and the count, while open_ gates play and
 * is set once all streams exist.
 */
#include "media/audio_player.h"

#include <new>
#include <vector>

namespace voxa::media {

const char* waveOpenMessage(WaveOpenResult result) {
  switch (result) {
    case WaveOpenResult::Ok:
      return "";
    case WaveOpenResult::BadDeviceId:
      return "The specified device is out of range.";
    case WaveOpenResult::Allocated:
      return "Device is already open.";
    case WaveOpenResult::NoDriver:
      return "There is no audio driver in this system.";
    case WaveOpenResult::NoMemory:
      return "Unable to allocate sound memory.";
    case WaveOpenResult::BadFormat:
      return "This audio format is not supported.";
    case WaveOpenResult::Sync:
      return "The device is synchronous.";
    case WaveOpenResult::OtherError:
      break;
  }
  return "Unknown media error.";
}

void AudioPlayer::SlotStream::onWaveDone(WaveBuffer* buffer) {
  std::lock_guard guard(lock);
  // The stack has room for every reserved place, because reserve caps the buffers in flight at the
  // same limit.
  if (doneCount < kMaxInFlight) doneStack[static_cast<size_t>(doneCount++)] = buffer;
}

int AudioPlayer::SlotStream::reclaimAll() {
  std::vector<WaveBuffer*> finished;
  {
    // Buffers are collected under the lock but deleted after it, so onWaveDone does not wait for
    // the deletions.
    std::lock_guard guard(lock);
    // Last in, first out, as the device reported them.
    while (doneCount > 0) {
      finished.push_back(doneStack[static_cast<size_t>(--doneCount)]);
      --queuedCount;
    }
  }
  for (WaveBuffer* buffer : finished) delete buffer;
  return static_cast<int>(finished.size());
}

bool AudioPlayer::SlotStream::reserve() {
  // Test and increment share one lock, so two callers cannot both take the last place.
  std::lock_guard guard(lock);
  if (queuedCount >= kMaxInFlight) return false;
  ++queuedCount;
  return true;
}

void AudioPlayer::SlotStream::unreserve() {
  std::lock_guard guard(lock);
  --queuedCount;
}

AudioPlayer::AudioPlayer(WaveOutput& output, AudioMessages& messages, Clock& clock)
    : output_(output), messages_(messages), clock_(clock) {}

AudioPlayer::~AudioPlayer() { close(); }

int AudioPlayer::open(double samplesPerSecond, int bitsPerSample, int channels) {
  if (open_.load()) close();
  if (output_.deviceCount() <= 0) {
    messages_.audioMessage("No audio device present.");
    return -1;
  }
  WaveFormat format;
  format.samplesPerSecond = static_cast<int>(samplesPerSecond + 0.5);
  format.channels = channels;
  format.bitsPerSample = bitsPerSample;
  // Bits round up to whole bytes: 16-bit mono gives 1 * (23 / 8) = 2 bytes per sample frame, so
  // 8000 Hz needs 16000 bytes a second.
  format.blockAlign = channels * ((bitsPerSample + 7) / 8);
  format.avgBytesPerSecond = format.samplesPerSecond * format.blockAlign;
  for (SlotStream& slot : slots_) {
    const WaveOpenResult result = output_.openStream(format, slot, slot.stream);
    if (result != WaveOpenResult::Ok) {
      // Closes the streams opened by earlier passes; open_ is still false, so play keeps refusing.
      closeStreams();
      messages_.audioMessage(waveOpenMessage(result));
      return -1;
    }
    slot.stream->reset();
    slot.reclaimAll();
  }
  open_.store(true);
  return 0;
}

bool AudioPlayer::waitForPlace(SlotStream& slot) {
  int waitedMs = 0;
  for (;;) {
    slot.reclaimAll();
    if (slot.reserve()) return true;
    // Gives up after kStallLimitMs of requested sleep, and play then drops this sound.
    if (waitedMs >= kStallLimitMs) return false;
    clock_.sleepMs(kFullWaitMs);
    waitedMs += kFullWaitMs;
  }
}

int AudioPlayer::play(int slot, const uint8_t* bytes, int32_t count) {
  if (slot < 1 || slot > kStreamCount || bytes == nullptr || count <= 0) return -1;
  if (!open_.load()) return -1;
  SlotStream& target = slots_[static_cast<size_t>(slot - 1)];
  // From here on the place is taken, so each failing exit has to unreserve it or the slot would
  // slowly fill up.
  if (!waitForPlace(target)) return -1;

  std::unique_ptr<WaveBuffer> buffer(new (std::nothrow) WaveBuffer);
  if (!buffer) {
    target.unreserve();
    return -1;
  }
  buffer->samples.reset(new (std::nothrow) uint8_t[static_cast<size_t>(count)]);
  if (!buffer->samples) {
    target.unreserve();
    messages_.audioMessage("GlobalAlloc failed.");
    return -1;
  }
  std::copy(bytes, bytes + count, buffer->samples.get());
  buffer->size = count;
  if (!target.stream->write(buffer.get())) {
    target.unreserve();
    return -1;
  }
  buffer.release();  // the device holds it until onWaveDone
  return count;
}

int AudioPlayer::queuedCount(int slot) {
  if (slot < 1 || slot > kStreamCount) return 0;
  SlotStream& target = slots_[static_cast<size_t>(slot - 1)];
  std::lock_guard guard(target.lock);
  return target.queuedCount;
}

void AudioPlayer::closeStreams() {
  for (SlotStream& slot : slots_) {
    if (!slot.stream) continue;
    // The arrow resets the stream itself; the dot two lines down destroys it, after the reported
    // buffers are reclaimed.
    slot.stream->reset();
    slot.reclaimAll();
    slot.stream.reset();
  }
}

int AudioPlayer::close() {
  // Clearing the flag first makes later play calls fail while the queues drain.
  if (!open_.exchange(false)) {
    closeStreams();
    return 0;
  }
  int waitedMs = 0;
  for (SlotStream& slot : slots_) {
    for (;;) {
      slot.reclaimAll();
      const int queued = queuedCount(static_cast<int>(&slot - slots_.data()) + 1);
      // The waited time runs on across slots, so kCloseLimitMs bounds the whole drain. With 5
      // buffers queued the loop sleeps 5 ms and looks again.
      if (queued <= 0 || waitedMs >= kCloseLimitMs) break;
      clock_.sleepMs(queued);
      waitedMs += queued;
    }
  }
  closeStreams();
  return 0;
}

}  // namespace voxa::media
