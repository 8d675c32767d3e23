// What the worker threads of a channel share with the rest of the core.
#pragma once

#include <array>
#include <functional>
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

// The slots' buttons as the core last set them. Each change goes to the port whole, made and
// passed on under one lock, so changes from different threads reach the window in the order they
// were made (the port only queues: it is a leaf under this lock).
class SlotControlsBoard {
 public:
  explicit SlotControlsBoard(WindowPort& port) : port_(port) {}
  // Any thread: applies `edit` to slot 1..4's controls and shows the result.
  void change(int slot, const std::function<void(SlotControls&)>& edit);
  // Any thread: slot 1..4's controls as last set.
  SlotControls get(int slot) const;

 private:
  WindowPort& port_;
  mutable std::mutex lock_;
  std::array<SlotControls, 4> controls_{};  // guarded by lock_
};

// Services of the Player that every channel thread uses; they outlive all channel threads.
struct CoreServices {
  WindowPort& port;
  Clock& clock;
  record::Recorder& recorder;
  media::AudioSink& audio;
  SelectorState& selector;
  SlotControlsBoard& controls;
};

}  // namespace voxa::app
