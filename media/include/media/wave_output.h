// The wave-output device under the audio player: streams of PCM buffers handed over one by one
// and handed back when the device has taken them. Platforms plug in their sound system here
// (PulseAudio on Linux); tests plug in a device that counts buffers.
#pragma once

#include <cstdint>
#include <memory>

namespace voxa::media {

// PCM layout of a stream.
struct WaveFormat {
  int samplesPerSecond = 0;
  int channels = 0;
  int bitsPerSample = 0;
  int blockAlign = 0;         // bytes of one sample of all channels
  int avgBytesPerSecond = 0;  // samplesPerSecond * blockAlign
};

// Outcome of opening a stream; each failure has its own message in the player.
enum class WaveOpenResult { Ok, BadDeviceId, Allocated, NoDriver, NoMemory, BadFormat, Sync, OtherError };

// One buffer in flight: the player allocates it, the device holds it from write until it reports
// it done, then the player releases it.
struct WaveBuffer {
  std::unique_ptr<uint8_t[]> samples;
  int32_t size = 0;
};

// Receives finished buffers.
class WaveDoneHandler {
 public:
  virtual ~WaveDoneHandler() = default;
  // Device thread (or the thread inside write/reset): `buffer` is finished and belongs to the
  // handler again. Must only note it and return; it must not call back into the stream.
  virtual void onWaveDone(WaveBuffer* buffer) = 0;
};

// One open output stream. Destroying it plays out what it was given (bounded wait), then closes.
class WaveStream {
 public:
  virtual ~WaveStream() = default;
  // Player thread: queues `buffer` for playing; true when taken (it comes back through onWaveDone),
  // false when the stream cannot take it (the buffer stays the caller's).
  virtual bool write(WaveBuffer* buffer) = 0;
  // Player thread: stops playing and hands every buffer not yet reported back through onWaveDone.
  virtual void reset() = 0;
};

// The device: a connection to the platform's sound system that opens streams.
class WaveOutput {
 public:
  virtual ~WaveOutput() = default;
  // Any thread: number of output devices that can be opened; 0 when the sound system is absent.
  virtual int deviceCount() = 0;
  // Any thread: opens a stream of `format` whose finished buffers go to `handler` (which must
  // outlive the stream). On Ok `stream` holds the new stream, which the caller owns.
  virtual WaveOpenResult openStream(const WaveFormat& format, WaveDoneHandler& handler,
                                    std::unique_ptr<WaveStream>& stream) = 0;
};

}  // namespace voxa::media
