// What the worker threads of a channel share with the rest of the core.
#pragma once

#include <mutex>
#include <string>

#include "app/seams.h"
#include "app/window_port.h"
#include "media/audio_sink.h"
#include "record/recorder.h"

namespace voxa::app {

// The device selector's text as the window last reported it, so worker threads never ask the
// window thread.
class SelectorState {
 public:
  // Window thread: the selector now shows `text`.
  void set(const std::string& text);
  // Any thread: the text last set.
  std::string text() const;

 private:
  mutable std::mutex lock_;
  std::string text_;  // guarded by lock_
};

// Services of the Player that every channel thread uses; they outlive all channel threads.
struct CoreServices {
  WindowPort& port;
  Clock& clock;
  record::Recorder& recorder;
  media::AudioSink& audio;
  SelectorState& selector;
};

// Any thread: enables or disables the ten pan/tilt buttons.
void setPanTiltEnabled(WindowPort& port, bool enabled);

}  // namespace voxa::app
