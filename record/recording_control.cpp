/*
 * Runs the recording of several slots: commands, the rotation timer and incoming frames each act
 * on a Slot, whose recordLock guards its session and flags. startRecording() only prepares a
 * session; the first frame reaching writeVideoPayload() creates the file. Rotation asks the
 * session to cut at a key frame, and when a write then answers NewFileNeeded the session is
 * replaced. Calls to the port are made with recordLock released.
 */
#include "record/recording_control.h"

#include <algorithm>

#include "protocol/packet.h"

namespace voxa::record {

const char* const kRotationMessage = "Recorded file rotate duration should be 1~60!";
const char* const kRotationCaption = "Tips";

namespace {

constexpr int kMsPerMinute = 60000;

// Minutes do not roll over into hours: 3725 seconds give R:62:05. A clock set back shows as zero.
std::string elapsedText(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char text[48];
  std::snprintf(text, sizeof text, "R:%02lld:%02lld", static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  return text;
}

}  // namespace

int64_t SystemWallClock::nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

std::tm SystemWallClock::localTime(int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  return local;
}

RecordingControl::RecordingControl(RecordingPort& port, WallClock& clock, std::FILE* debugOut, size_t maxPath)
    : port_(port), clock_(clock), debugOut_(debugOut), maxPath_(maxPath) {}

RecordingControl::~RecordingControl() {
  for (Slot& s : slots_) {
    std::lock_guard lock(s.recordLock);
    s.session.reset();
    s.recording = false;
  }
}

// Text that does not start with a number parses as 0, which is out of range, so the message is
// shown and the caller has to give up.
bool RecordingControl::readRotationMinutes(int slot, int* minutes) {
  *minutes = parseRotationMinutes(port_.rotationMinutesText(slot));
  if (*minutes >= kMinRotationMinutes && *minutes <= kMaxRotationMinutes) return true;
  port_.showMessageBox(kRotationMessage, kRotationCaption);
  return false;
}

void RecordingControl::recordCommand(int slot) {
  int minutes = 0;
  if (!readRotationMinutes(slot, &minutes)) return;
  const std::string folder = port_.saveFolderSetting(slot);
  Slot& s = slotState(slot);
  {
    std::lock_guard lock(s.recordLock);
    // During a running recording this reaches only files created later; the open one stays where
    // it is.
    s.saveFolder = folder;
  }
  if (startRecording(slot)) port_.showRecordingButtons(slot, true);
}

bool RecordingControl::startRecording(int slot) {
  int minutes = 0;
  if (!readRotationMinutes(slot, &minutes)) return false;
  Slot& s = slotState(slot);
  {
    std::lock_guard lock(s.recordLock);
    // Returning here leaves the start time and the timer alone, so a repeated Record does not
    // postpone the rotation.
    if (s.recording && !s.fileFailed) return true;  // keeps the file being written
    if (s.recording) {
      replaceSession(s);  // a failed file: this Record tries again
    } else {
      s.session = std::make_unique<Mp4Recording>(debugOut_);
      s.fileOpen = false;
      s.fileFailed = false;
      s.rotationDue = false;
      s.failure.clear();
      s.closedBytes = 0;
      s.recording = true;
      s.recordingSeen.store(true);
    }
  }
  s.recordStartTime.store(clock_.nowSeconds());
  port_.armRotationTimer(slot, minutes * kMsPerMinute);
  return true;
}

bool RecordingControl::stopRecording(int slot) {
  Slot& s = slotState(slot);
  {
    std::lock_guard lock(s.recordLock);
    if (!s.recording) return false;
    s.fileOpen = false;
    s.recording = false;
    s.recordingSeen.store(false);
    s.rotationDue = false;
    s.session.reset();  // finishes the file
    s.fileName.clear();
  }
  port_.killRotationTimer(slot);
  return true;
}

void RecordingControl::stopRecCommand(int slot) {
  stopRecording(slot);
  port_.showRecordingButtons(slot, false);
}

void RecordingControl::onRotationTimer(int slot) {
  port_.killRotationTimer(slot);
  if (!isRecording(slot)) return;
  int minutes = 0;
  // The setting is read anew at each expiry, so an edited length applies from the next period; an
  // invalid one ends the recording.
  if (!readRotationMinutes(slot, &minutes)) {
    stopRecording(slot);
    port_.showRecordingButtons(slot, false);
    return;
  }
  Slot& s = slotState(slot);
  {
    std::lock_guard lock(s.recordLock);
    // Checked again under the lock: a stop may have come since isRecording(), for instance while
    // the setting was read.
    if (!s.recording) return;
    if (s.fileOpen && !s.fileFailed && s.session->trackId() != 0) {
      // The current file goes on until the next key frame, which begins the next file.
      s.rotationDue = true;
      s.session->requestCutAtKeyFrame();
    } else {
      // With no working file, or a zero trackId, the session is replaced without waiting for a key
      // frame; the next frame opens a file.
      replaceSession(s);
    }
  }
  s.recordStartTime.store(clock_.nowSeconds());
  port_.armRotationTimer(slot, minutes * kMsPerMinute);
}

// Call with recordLock held. The size is read after close(), so bytes written while closing count,
// and before the old session is destroyed. Unlike a fresh start, this keeps closedBytes.
void RecordingControl::replaceSession(Slot& s) {
  if (s.session) {
    s.session->close();
    s.closedBytes += s.session->bytesWritten();
  }
  s.session = std::make_unique<Mp4Recording>(debugOut_);
  s.fileOpen = false;
  s.fileFailed = false;
  s.rotationDue = false;
  s.failure.clear();
  s.fileName.clear();
}

void RecordingControl::noteFailure(Slot& s, const std::string& what) { s.failure = what; }

bool RecordingControl::openRecordingFile(int slot, Slot& s, const std::tm& local) {
  CreatedFile created = createRecordingFile(s.saveFolder, slot, local, maxPath_);
  if (!created.writer) {
    noteFailure(s, created.error);
    return false;
  }
  s.fileName = created.writer->path();
  s.session->setFile(std::move(created.writer));
  s.fileOpen = true;
  s.failure.clear();
  return true;
}

void RecordingControl::writeVideoFrame(int slot, const uint8_t* packet, int32_t size) {
  if (size < protocol::kHeaderSize) return;
  const protocol::PacketHeader header(packet);
  // A header may announce more than arrived: 1000 bytes announced with 600 present passes on 600.
  const uint32_t payloadSize =
      std::min<uint32_t>(header.mediaPayloadLength(), static_cast<uint32_t>(size - protocol::kHeaderSize));
  writeVideoPayload(slot, packet + protocol::kHeaderSize, payloadSize, header.timestampMs(),
                    header.frameKind() == 0);
}

void RecordingControl::writeVideoPayload(int slot, const uint8_t* payload, uint32_t size,
                                         uint32_t timestampMs, bool isKeyFrame) {
  Slot& s = slotState(slot);
  const std::tm local = clock_.localTime(clock_.nowSeconds());  // the name, should a file begin now
  std::lock_guard lock(s.recordLock);
  // A write failure sticks: frames are dropped until Record or the rotation timer replaces the
  // session.
  if (!s.recording || s.fileFailed) return;
  // A failed create is tried again with every frame, under the name of the moment.
  if (!s.fileOpen && !openRecordingFile(slot, s, local)) return;
  Mp4Recording::FrameResult result = s.session->writeFrame(payload, size, timestampMs, isKeyFrame);
  if (result == Mp4Recording::FrameResult::NewFileNeeded) {
    replaceSession(s);
    if (!openRecordingFile(slot, s, local)) return;
    // The frame that called for the new file is offered again, so it goes into that file instead
    // of being lost.
    result = s.session->writeFrame(payload, size, timestampMs, isKeyFrame);
  }
  if (result == Mp4Recording::FrameResult::FileFailed) {
    s.fileFailed = true;
    noteFailure(s, s.session->failure());
  }
}

void RecordingControl::refreshRecordingTimes() {
  const int64_t now = clock_.nowSeconds();
  for (int slot = 1; slot <= kRecordingSlots; ++slot) {
    Slot& s = slotState(slot);
    std::string text;
    {
      std::lock_guard lock(s.recordLock);
      if (s.recording)
        text =
            s.failure.empty() ? elapsedText(now - s.recordStartTime.load()) : "R:Error (" + s.failure + ")";
    }
    port_.setRecordingTimeText(slot, text);
  }
}

// Reads the atomic copy of the recording flag, so a caller does not wait while a frame is written
// under recordLock.
bool RecordingControl::isRecording(int slot) { return slotState(slot).recordingSeen.load(); }

// Returns a copy made under the lock; empty until a file is open, and again after a stop.
std::string RecordingControl::currentFile(int slot) const {
  const Slot& s = slotState(slot);
  std::lock_guard lock(s.recordLock);
  return s.fileName;
}

uint64_t RecordingControl::bytesWritten(int slot) const {
  const Slot& s = slotState(slot);
  std::lock_guard lock(s.recordLock);
  // closedBytes covers the files replaced since the recording began; the live session adds its
  // own.
  return s.closedBytes + (s.session ? s.session->bytesWritten() : 0);
}

}  // namespace voxa::record
