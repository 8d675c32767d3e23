/*
 * Holds written buffers in a queue per stream until finish() or reset() returns them through the
 * done handler, which puts their timing in the test's hands. A stream's position in the owner's
 * list is also its index into the recorded bytes and sizes, so openStream() extends all three
 * together. One lock guards queues and recordings.
 */
#include "fake_wave_output.h"

namespace voxa::testing {

bool FakeWaveOutput::Stream::write(media::WaveBuffer* buffer) {
  std::lock_guard guard(owner->lock);
  // Refused before anything is recorded or held, so no callback follows.
  if (refuseWrites) return false;
  const size_t index = static_cast<size_t>(std::find(owner->streams.begin(), owner->streams.end(), this) -
                                           owner->streams.begin());
  owner->written[index].insert(owner->written[index].end(), buffer->samples.get(),
                               buffer->samples.get() + buffer->size);
  owner->sizes[index].push_back(buffer->size);
  held.push_back(buffer);
  return true;
}

void FakeWaveOutput::Stream::reset() {
  std::deque<media::WaveBuffer*> back;
  {
    std::lock_guard guard(owner->lock);
    back.swap(held);
  }
  // Called after the lock is released: the mutex isn't recursive, so a handler that came back into
  // the device would deadlock.
  for (media::WaveBuffer* buffer : back) handler->onWaveDone(buffer);
}

media::WaveOpenResult FakeWaveOutput::openStream(const media::WaveFormat& format,
                                                 media::WaveDoneHandler& handler,
                                                 std::unique_ptr<media::WaveStream>& stream) {
  ++opens;
  lastFormat = format;
  if (openResult != media::WaveOpenResult::Ok) return openResult;
  auto created = std::make_unique<Stream>();
  created->owner = this;
  created->handler = &handler;
  std::lock_guard guard(lock);
  // The list keeps a plain pointer; ownership moves to the caller below.
  streams.push_back(created.get());
  written.emplace_back();
  sizes.emplace_back();
  stream = std::move(created);
  return media::WaveOpenResult::Ok;
}

int FakeWaveOutput::finish(int index, int count) {
  std::vector<media::WaveBuffer*> done;
  Stream* stream = nullptr;
  {
    std::lock_guard guard(lock);
    stream = streams[static_cast<size_t>(index)];
    // Stops early when fewer than `count` are held, and the result tells how many were returned.
    while (count-- > 0 && !stream->held.empty()) {
      done.push_back(stream->held.front());
      stream->held.pop_front();
    }
  }
  for (media::WaveBuffer* buffer : done) stream->handler->onWaveDone(buffer);
  return static_cast<int>(done.size());
}

std::vector<uint8_t> FakeWaveOutput::bytes(int index) {
  std::lock_guard guard(lock);
  return written[static_cast<size_t>(index)];
}

std::vector<int32_t> FakeWaveOutput::writeSizes(int index) {
  std::lock_guard guard(lock);
  return sizes[static_cast<size_t>(index)];
}

int FakeWaveOutput::held(int index) {
  std::lock_guard guard(lock);
  return static_cast<int>(streams[static_cast<size_t>(index)]->held.size());
}

}  // namespace voxa::testing
