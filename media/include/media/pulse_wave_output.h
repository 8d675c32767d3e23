// The wave-output device on PulseAudio: one server connection, one playback stream per open. A
// buffer counts as finished once the server has taken all its bytes; the server holds at most a
// quarter of a second per stream, so "finished" trails the loudspeaker by no more than that.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "media/wave_output.h"

struct pa_context;
struct pa_threaded_mainloop;

namespace voxa::media {

class PulseWaveOutput : public WaveOutput {
 public:
  static constexpr int kConnectTimeoutMs = 3000;
  static constexpr int kServerBufferMs = 250;  // most a stream lets the server hold
  static constexpr int kStartFillMs = 120;     // what the server gathers before it starts playing

  // `server`: a PulseAudio server address ("unix:/path"); empty for the user's default server.
  explicit PulseWaveOutput(std::string server = {}, std::string applicationName = "VOXA2Player");
  ~PulseWaveOutput() override;  // every stream must be destroyed before
  PulseWaveOutput(const PulseWaveOutput&) = delete;
  PulseWaveOutput& operator=(const PulseWaveOutput&) = delete;

  // Any thread: 1 when the server answers (connecting on first use), 0 when there is none.
  int deviceCount() override;
  // Any thread: opens a playback stream on the server's default sink.
  WaveOpenResult openStream(const WaveFormat& format, WaveDoneHandler& handler,
                            std::unique_ptr<WaveStream>& stream) override;

 private:
  bool connect();
  void disconnect();

  const std::string server_;
  const std::string applicationName_;
  std::mutex connectLock_;                    // serialises connect and disconnect
  pa_threaded_mainloop* mainloop_ = nullptr;  // guarded by connectLock_ while created
  pa_context* context_ = nullptr;             // used under the mainloop's lock
  bool ready_ = false;                        // guarded by connectLock_
};

}  // namespace voxa::media
