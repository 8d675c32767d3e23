/*
 * Plays PCM buffers through a PulseAudio server, over one threaded mainloop and one context that
 * the streams share. Opening a stream or asking for the device count first makes or reuses that
 * connection, under connectLock_. A written buffer waits in its stream's queue; pump copies it to
 * the server as room appears, from the writing thread or the mainloop's write callback, and then
 * reports it done. Streams borrow the loop and the context, so they must be destroyed before the
 * output.
 */
#include "media/pulse_wave_output.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

namespace voxa::media {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Holds the mainloop's lock for a scope.
class MainloopLock {
 public:
  explicit MainloopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~MainloopLock() { pa_threaded_mainloop_unlock(loop_); }
  MainloopLock(const MainloopLock&) = delete;
  MainloopLock& operator=(const MainloopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// With the mainloop's lock held: lets the mainloop run until `done` holds or `limitMs` passed.
template <typename Done>
bool waitUntil(pa_threaded_mainloop* loop, int limitMs, Done done) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(limitMs);
  while (!done()) {
    if (SteadyClock::now() >= deadline) return false;
    // The lock must be held only once here, so that this unlock really lets the mainloop thread
    // run its callbacks; a second hold would stall them until the deadline. `done` is tested only
    // with the lock taken again.
    pa_threaded_mainloop_unlock(loop);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pa_threaded_mainloop_lock(loop);
  }
  return true;
}

// PA_OK falls to the default too, so a failed call that left no error code is still never reported
// as Ok.
WaveOpenResult openResultOf(int paError) {
  switch (paError) {
    case PA_ERR_NOENTITY:
      return WaveOpenResult::BadDeviceId;
    case PA_ERR_BUSY:
    case PA_ERR_EXIST:
      return WaveOpenResult::Allocated;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_NOTSUPPORTED:
      return WaveOpenResult::NoDriver;
    case PA_ERR_INVALID:
      return WaveOpenResult::BadFormat;
    default:
      return WaveOpenResult::OtherError;
  }
}

uint32_t bytesFor(const WaveFormat& format, int ms) {
  return static_cast<uint32_t>(static_cast<int64_t>(format.avgBytesPerSecond) * ms / 1000);
}

// One playback stream. Every field is used under the mainloop's lock; the callbacks run on the
// mainloop thread, which holds that lock while it calls them.
class PulseStream : public WaveStream {
 public:
  PulseStream(pa_threaded_mainloop* loop, pa_context* context, WaveDoneHandler& handler)
      : loop_(loop), context_(context), handler_(handler) {}

  ~PulseStream() override {
    MainloopLock hold(loop_);
    if (stream_ == nullptr) return;
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
      // Play out what the server already holds before the stream goes.
      bool drained = false;
      if (pa_operation* op = pa_stream_drain(
              stream_, [](pa_stream*, int, void* flag) { *static_cast<bool*>(flag) = true; }, &drained)) {
        waitUntil(loop_, PulseWaveOutput::kServerBufferMs + 500, [&] { return drained; });
        pa_operation_unref(op);
      }
    }
    giveBackAll();
    // Disconnecting changes the stream's state, so the callbacks come off first and cannot reach
    // an object being destroyed.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  // Caller holds the mainloop's lock.
  WaveOpenResult open(const WaveFormat& format) {
    pa_sample_spec spec{};
    if (format.bitsPerSample == 16) {
      spec.format = PA_SAMPLE_S16LE;
    } else if (format.bitsPerSample == 8) {
      spec.format = PA_SAMPLE_U8;
    } else {
      return WaveOpenResult::BadFormat;
    }
    spec.rate = static_cast<uint32_t>(format.samplesPerSecond);
    spec.channels = static_cast<uint8_t>(format.channels);
    // The range is tested on the int, since the cast to 8 bits would turn 257 channels into a
    // valid-looking 1.
    if (format.channels < 1 || format.channels > static_cast<int>(PA_CHANNELS_MAX) ||
        !pa_sample_spec_valid(&spec)) {
      return WaveOpenResult::BadFormat;
    }
    stream_ = pa_stream_new(context_, "Camera sound", &spec, nullptr);
    if (stream_ == nullptr) return openResultOf(pa_context_errno(context_));
    pa_stream_set_state_callback(stream_, &PulseStream::onState, this);
    pa_stream_set_write_callback(stream_, &PulseStream::onWritable, this);

    // The server aims to hold kServerBufferMs of sound and starts playing once kStartFillMs has
    // arrived; the fields set to -1 are left to the server.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = bytesFor(format, PulseWaveOutput::kServerBufferMs);
    attr.prebuf = bytesFor(format, PulseWaveOutput::kStartFillMs);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0) {
      return openResultOf(pa_context_errno(context_));
    }
    // A failed state ends the wait as well, so a refused stream returns its own error and only a
    // silent server uses up the timeout.
    const bool settled = waitUntil(loop_, PulseWaveOutput::kConnectTimeoutMs, [&] {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!settled) return WaveOpenResult::OtherError;
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return openResultOf(pa_context_errno(context_));
    return WaveOpenResult::Ok;
  }

  bool write(WaveBuffer* buffer) override {
    MainloopLock hold(loop_);
    if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) return false;
    queue_.push_back(buffer);
    // Pumped at once because the server's last request may have found the queue empty and is not
    // sure to be repeated. onWaveDone can therefore run before write returns.
    pump();
    return true;
  }

  void reset() override {
    MainloopLock hold(loop_);
    if (stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY) {
      if (pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(op);
    }
    giveBackAll();
  }

 private:
  static void onState(pa_stream* stream, void* self) {
    // A stream that fails or ends takes no more data, so its queue is handed back here rather than
    // left with the device.
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) static_cast<PulseStream*>(self)->giveBackAll();
  }
  static void onWritable(pa_stream*, size_t, void* self) { static_cast<PulseStream*>(self)->pump(); }

  // Hands the server as many queued bytes as it asks for; a buffer whose last byte went is done.
  void pump() {
    size_t writable = pa_stream_writable_size(stream_);
    if (writable == static_cast<size_t>(-1)) return;
    while (writable > 0 && !queue_.empty()) {
      WaveBuffer* front = queue_.front();
      const size_t left = static_cast<size_t>(front->size) - offset_;
      const size_t n = std::min(writable, left);
      // With no free callback PulseAudio copies the bytes, so a buffer is done once copied, before
      // it is heard. With 1200 bytes writable and buffers of 1000 and 500, the first is done and
      // offset_ becomes 200 in the second; a failed write keeps the offset for the next pump.
      if (pa_stream_write(stream_, front->samples.get() + offset_, n, nullptr, 0, PA_SEEK_RELATIVE) < 0)
        break;
      writable -= n;
      offset_ += n;
      if (offset_ == static_cast<size_t>(front->size)) {
        queue_.pop_front();
        offset_ = 0;
        handler_.onWaveDone(front);
      }
    }
  }

  void giveBackAll() {
    while (!queue_.empty()) {
      WaveBuffer* front = queue_.front();
      queue_.pop_front();
      handler_.onWaveDone(front);
    }
    offset_ = 0;
  }

  pa_threaded_mainloop* const loop_;
  pa_context* const context_;
  WaveDoneHandler& handler_;
  pa_stream* stream_ = nullptr;
  std::deque<WaveBuffer*> queue_;  // taken by write, not yet wholly with the server
  size_t offset_ = 0;              // bytes of queue_.front() already with the server
};

}  // namespace

PulseWaveOutput::PulseWaveOutput(std::string server, std::string applicationName)
    : server_(std::move(server)), applicationName_(std::move(applicationName)) {}

PulseWaveOutput::~PulseWaveOutput() {
  std::lock_guard guard(connectLock_);
  disconnect();
}

void PulseWaveOutput::disconnect() {
  if (mainloop_ == nullptr) return;
  // Stopped first, without the mainloop's lock: stop waits for the thread to end, and holding the
  // lock could block it for good. After that no callback can run while the context is released.
  pa_threaded_mainloop_stop(mainloop_);
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  pa_threaded_mainloop_free(mainloop_);
  mainloop_ = nullptr;
  ready_ = false;
}

bool PulseWaveOutput::connect() {
  // Caller holds connectLock_. A set mainloop_ implies a set context_, since failed attempts clear
  // both; a context that is no longer ready cannot recover, so everything is rebuilt.
  if (mainloop_ != nullptr) {
    MainloopLock hold(mainloop_);
    if (pa_context_get_state(context_) == PA_CONTEXT_READY) return true;
  }
  disconnect();
  mainloop_ = pa_threaded_mainloop_new();
  if (mainloop_ == nullptr) return false;
  context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), applicationName_.c_str());
  if (context_ == nullptr || pa_threaded_mainloop_start(mainloop_) < 0) {
    disconnect();
    return false;
  }
  bool ok = false;
  {
    MainloopLock hold(mainloop_);
    const char* server = server_.empty() ? nullptr : server_.c_str();
    if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
      waitUntil(mainloop_, kConnectTimeoutMs, [&] {
        const pa_context_state_t state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      });
      ok = pa_context_get_state(context_) == PA_CONTEXT_READY;
    }
  }
  // Outside the block above, so the mainloop's lock is free when disconnect stops the thread.
  if (!ok) disconnect();
  ready_ = ok;
  return ok;
}

int PulseWaveOutput::deviceCount() {
  std::lock_guard guard(connectLock_);
  return connect() ? 1 : 0;
}

WaveOpenResult PulseWaveOutput::openStream(const WaveFormat& format, WaveDoneHandler& handler,
                                           std::unique_ptr<WaveStream>& stream) {
  std::lock_guard guard(connectLock_);
  if (!connect()) return WaveOpenResult::NoDriver;
  // Declared outside the lock's block, so a stream that failed to open is destroyed after that
  // lock is released and its destructor does not hold it twice; `stream` is then left untouched.
  auto opened = std::make_unique<PulseStream>(mainloop_, context_, handler);
  WaveOpenResult result;
  {
    MainloopLock hold(mainloop_);
    result = opened->open(format);
  }
  if (result == WaveOpenResult::Ok) stream = std::move(opened);
  return result;
}

}  // namespace voxa::media
