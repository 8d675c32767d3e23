// The viewer's core without its window: four channels, their start and stop, the connection
// procedure, the events worker threads post and the window timers. The window (or the console
// front end, or a test) owns one Player, calls its window-thread operations from its one window
// thread and feeds it the ticks and events of the port.
#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "app/core_services.h"
#include "app/device_channel.h"
#include "app/recording_port.h"
#include "app/seams.h"
#include "app/slot_state.h"
#include "app/window_port.h"
#include "media/audio_player.h"
#include "media/picture_path.h"
#include "media/slot_audio.h"
#include "media/video_canvas.h"
#include "media/video_layout.h"
#include "media/wave_output.h"
#include "protocol/commands.h"
#include "settings/settings_store.h"

namespace voxa::app {

enum class ChannelControls { Streaming, Stopped, Lost };

struct PlayerOptions {
  settings::SettingsStore settings;          // default: the user's own settings store
  Clock* clock = nullptr;                    // null: the system clock
  RestartRandom restartRandom;               // empty: defaultRestartRandom
  record::Recorder* recorder = nullptr;      // null: the Player's own recorder, writing MP4 files
  std::FILE* recordingDebugOut = stdout;     // the MP4 writer's debug lines (null: nowhere)
  media::AudioSink* audio = nullptr;         // null: audio goes to soundOutput
  media::WaveOutput* soundOutput = nullptr;  // null: no sound device, audio is dropped
  media::PictureStageProbe pictureStages;    // empty: the picture paths are not timed
};

class Player {
 public:
  // Window thread. The port and the seams in `options` must outlive the Player.
  Player(WindowPort& port, PlayerOptions options = {});
  // Window thread: shuts down (see shutdown) when that has not happened yet.
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Window thread, once: initialises the transport with `initString` when one is given (otherwise
  // the caller owns the transport's initialisation), puts the slots' first texts in place, arms the
  // one-second and 200 ms timers, opens the decoders and, with a sound output, the audio player
  // (8 kHz, 16-bit, mono; a failure shows one message box). Returns the P2P_Initialize result (0
  // when not called).
  int32_t initialize(const std::optional<std::string>& initString);
  // Window thread, once: ends running connection and stop procedures, then stops recordings (so
  // none is resumed behind it), closes the four sessions in slot order, releases the transport when
  // initialize took it and closes the audio player.
  void shutdown();

  // Window thread: Start of slot 1..4: runs the connection procedure on a thread of its own.
  // Refused while the slot's connection or stop procedure still runs, or while it streams, and
  // after shutdown.
  void startChannel(int slot);
  // Window thread: Stop of slot 1..4; also cancels a pending automatic restart of the slot.
  // Nothing after shutdown.
  void stopChannel(int slot);
  // Window thread: "Start all" (slots whose running flag is clear; 300 ms after slots 2 and 3).
  void startAll();
  // Window thread: "Stop all" (running slots; 300 ms after each but slot 4).
  void stopAll();

  // Window thread: one ChannelEvent taken from the port's queue.
  void onChannelEvent(ChannelEvent event);
  // Window thread: one tick of window timer `timer`.
  void onTimer(WindowTimer timer);
  // Window thread: the Record button of slot 1..4: starts recording with the slot's minutes (a
  // message box when they are not 1..60) into its folder; a slot already recording keeps its file.
  void recordChannel(int slot);
  // Window thread: the StopRec button of slot 1..4.
  void stopRecordChannel(int slot);
  // Window thread: "Record all" / "StopRec all": the command for each running slot in slot order,
  // pausing 300 ms after each but slot 4.
  void recordAll();
  void stopRecordAll();
  // Any thread: slot 1..4 records.
  bool isRecording(int slot) { return services_.recorder.isRecording(slot); }

  // Window thread: a pan/tilt or preset button: sends `command` to the slot whose name the device
  // selector shows exactly; nothing when no slot is named. Returns the send result, or 0 when
  // nothing was sent.
  int32_t panTiltClicked(protocol::PtzCommand command);
  // Window thread: the device selector now shows `text` (the window refilled it).
  void setSelectorText(const std::string& text);
  // Window thread: the user chose `text` in the device selector. When it names a slot, the
  // selector text is kept and pan/tilt becomes usable exactly when that slot runs a device that
  // has it; returns the slot (1..4), or 0 when the text names none (then nothing changes).
  int deviceChosen(const std::string& text);
  // Any thread: slot 1..4's buttons as the core last set them (what a newly selected slot shows).
  SlotControls slotControls(int slot) const { return controls_.get(slot); }
  // Any thread: shows `text` as the status-bar message through the one-shot message timer.
  void showStatusBarMessage(const std::string& text);

  // Window thread: Snapshot of slot 1..4: the slot's save folder is read from the settings now and
  // its next picture is saved there, whether or not the slot runs yet.
  void snapshot(int slot);
  // Window thread: "Snapshot all": Snapshot of every slot whose running flag is set.
  void snapshotAll();
  // Any thread: a snapshot of slot 1..4 is pending.
  bool snapshotPending(int slot) { return channel(slot).media().snapshot.pending(); }
  // Window thread: a double-click at (x, y) of the video area (relative to its top left corner, in
  // the canvas's size): leaves single view, or enters it for the running slot of that quarter
  // (nothing within 15 pixels of a centre line).
  void videoAreaDoubleClicked(int x, int y);

  // Any thread: what the video area shows; the window paints it (see media/video_canvas.h).
  media::VideoCanvas& canvas() { return canvas_; }
  // Any thread: the layout state (single view, running count).
  const media::VideoLayout& layout() const { return layout_; }

  // Any thread: the channel of slot 1..4 (for the window's drawing and for tests).
  DeviceChannel& channel(int slot) { return *channels_[slot - 1]; }
  // Any thread: slot 1..4's workers run (its running flag is set).
  bool running(int slot) { return channel(slot).running(); }
  // Window thread: slot 1..4's state as the window thread last stepped it.
  SlotState slotState(int slot) const { return states_[static_cast<size_t>(slot - 1)]; }
  // Window thread: slot 1..4's connection or stop procedure still runs (a Start would be refused).
  bool procedureRunning(int slot) const {
    const SlotPhase phase = slotState(slot).phase;
    return phase == SlotPhase::Connecting || phase == SlotPhase::Stopping;
  }
  // Any thread: the services shared with worker threads.
  CoreServices& services() { return services_; }

  // Any thread: ends a session of slot 1..4: clears running, sends the stop commands, waits for the
  // four workers in creation order and closes the transport session.
  void closeSession(int slot);
  // Any thread: the Snapshot/Record/StopRec buttons of the slot for `state`.
  void setChannelControls(int slot, ChannelControls state);

 private:
  // Window thread: the one place where a slot's state changes: steps it with `event` and does
  // what the step says.
  void apply(DeviceChannel& ch, SlotEvent event);
  void perform(DeviceChannel& ch, SlotActions actions);
  // Window thread: creates the slot's connection thread; false when it cannot be created.
  bool launchConnection(DeviceChannel& ch);
  // Window thread: creates the slot's stop thread; false when it cannot be created.
  bool launchStop(DeviceChannel& ch);
  // Connection thread body: the procedure, then its end posted to the window thread.
  void connectionThreadBody(DeviceChannel& ch);
  // Connection thread: true when the slot streams at the end.
  bool connectionProcedure(DeviceChannel& ch);
  bool startWorkers(DeviceChannel& ch, int32_t session);
  void stopThreadBody(DeviceChannel& ch);
  void stopProcedure(DeviceChannel& ch);
  void showStatus(DeviceChannel& ch, const std::string& text);
  // Window thread: arms the slot's restart timer with 5000..9999 ms.
  void armRestart(DeviceChannel& ch);
  // Window thread: the slot's session ended: its recording stops (to be resumed), it closes and
  // its controls show the loss.
  void closeAfterLoss(DeviceChannel& ch);
  void onClockTick();
  void onStatusTick(DeviceChannel& ch);
  void onIdleRepaintTick();
  media::AudioSink& chooseAudioSink();

  // The audio player's messages become message boxes.
  class AudioMessageBoxes : public media::AudioMessages {
   public:
    explicit AudioMessageBoxes(WindowPort& port) : port_(port) {}
    void audioMessage(const std::string& text) override;

   private:
    WindowPort& port_;
  };

  // Window thread: the recorder the Player makes when none is given.
  record::Recorder& makeOwnRecorder();

  // Fixed at construction; the channels live as long as the Player.
  WindowPort& port_;
  SystemClock systemClock_;
  record::SystemWallClock wallClock_;
  std::unique_ptr<WindowRecordingPort> recordingPort_;  // with ownRecorder_, when none is given
  std::unique_ptr<record::RecordingControl> ownRecorder_;
  media::SilentAudioSink silentAudio_;
  SelectorState selector_;
  SlotControlsBoard controls_;
  PlayerOptions options_;
  // The video area: written by the data readers through the picture paths and by the 200 ms tick.
  media::VideoLayout layout_;
  media::VideoCanvas canvas_;
  // Sound: one player with a stream per slot, when a sound output is given.
  AudioMessageBoxes audioMessages_;
  std::unique_ptr<media::AudioPlayer> audioPlayer_;
  std::unique_ptr<media::SlotAudioSink> slotAudio_;
  CoreServices services_;
  std::array<std::unique_ptr<DeviceChannel>, kSlotCount> channels_;
  std::array<std::unique_ptr<media::PicturePath>, kSlotCount> pictures_;  // each used by its data reader
  bool ownsTransport_ = false;                                            // window thread
  bool shutDown_ = false;                                                 // window thread
  std::array<SlotState, kSlotCount> states_{};                            // window thread
  std::mutex statusMessageLock_;
  std::string pendingStatusMessage_;  // guarded by statusMessageLock_
};

}  // namespace voxa::app
