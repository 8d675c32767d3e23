/*
 * Turns a stream of H.264 frames into the samples of one MP4 file. writeFrame splits a frame into
 * NAL units, remembers its parameter sets, works out its display order and, once an IDR picture
 * has opened the track, queues a sample in the presentation schedule; what the schedule releases
 * goes on to the Mp4Writer. The split units sit in units_, which the helper methods share, so
 * scanFrame has to run before them. With a track open, a new stream or a requested cut makes an
 * IDR picture come back unwritten, for a new file.
 */
#include "record/mp4_recording.h"

#include <algorithm>

namespace voxa::record {

namespace {

// Integer division: the result is exact only while the time scale is a multiple of 1000.
constexpr uint32_t kTicksPerMs = Mp4Writer::kTimeScale / 1000;
constexpr uint32_t kMaxGapMs = 1000;
constexpr size_t kMaxPendingBytes = 64 * 1024;

void putBe32(uint8_t* destination, uint32_t value) {
  destination[0] = static_cast<uint8_t>(value >> 24);
  destination[1] = static_cast<uint8_t>(value >> 16);
  destination[2] = static_cast<uint8_t>(value >> 8);
  destination[3] = static_cast<uint8_t>(value);
}

// The 4-byte length replaces the start code and must agree with lengthSizeMinusOne = 3 in the
// track's configuration record.
void appendLengthPrefixed(std::vector<uint8_t>& out, const NalUnit& unit) {
  const size_t at = out.size();
  out.resize(at + 4);
  putBe32(&out[at], static_cast<uint32_t>(unit.size));
  out.insert(out.end(), unit.data, unit.data + unit.size);
}

}  // namespace

// Timestamps 1000 then 1040 give 40 * kTicksPerMs. A gap of kMaxGapMs or more, which includes a
// step backwards, falls back to the default duration, so a clock jump does not leave a long hole
// in the file.
uint32_t sampleDurationTicks(bool first, uint32_t previousMs, uint32_t timestampMs) {
  if (first) return kInvalidDuration;
  const uint32_t gap = timestampMs - previousMs;  // a step backwards wraps to a huge gap
  // One tick instead of none keeps decode times strictly rising when two frames share a timestamp.
  if (gap == 0) return 1;
  return gap < kMaxGapMs ? gap * kTicksPerMs : kDefaultSampleTicks;
}

Mp4Recording::Mp4Recording(std::FILE* debugOut) : debugOut_(debugOut) {}

Mp4Recording::~Mp4Recording() { close(); }

// The first file stays for the life of the object; a later one is destroyed on return, unused.
void Mp4Recording::setFile(std::unique_ptr<Mp4Writer> file) {
  if (!fileHandle_) fileHandle_ = std::move(file);
}

// Without a file there is nothing to lose, hence true. The schedule exists only once a track was
// added; its held samples must reach the file before the trailer is written.
bool Mp4Recording::close() {
  if (!fileHandle_) return true;
  if (schedule_) {
    schedule_->finish();
    writeReadySamples();  // a failure shows in the file's close
  }
  return fileHandle_->close();
}

bool Mp4Recording::writeReadySamples() {
  while (std::optional<PresentationSchedule::Sample> s = schedule_->takeReady()) {
    if (!fileHandle_->writeSample(s->bytes.data(), s->bytes.size(), s->durationTicks, s->sync,
                                  s->compositionOffsetTicks))
      return false;
  }
  return true;
}

std::string Mp4Recording::failure() const {
  return fileHandle_ && fileHandle_->failed() ? fileHandle_->errorText() : std::string();
}

// firstSps points into units_, so the result is good only until the next scanFrame call.
Mp4Recording::FrameUnits Mp4Recording::scanFrame(const uint8_t* data, uint32_t length) {
  splitNalUnits(data, length, units_);
  FrameUnits found;
  for (const NalUnit& unit : units_) {
    if (debugOut_ != nullptr) std::fprintf(debugOut_, "nal:[%02X]\n", unit.data[0]);
    found.hasSlice = found.hasSlice || unit.isSlice();
    found.hasIdr = found.hasIdr || unit.type() == NAL_IDR;
    if (unit.type() == NAL_SPS && found.firstSps == nullptr) found.firstSps = &unit;
  }
  return found;
}

// Several different sets within one frame are all kept, exact duplicates once. A frame with an SPS
// but no PPS replaces just the SPS list.
void Mp4Recording::rememberParameterSets() {
  bool spsSeen = false;
  bool ppsSeen = false;
  for (const NalUnit& unit : units_) {
    auto& sets = unit.type() == NAL_SPS ? latestSps_ : latestPps_;
    bool& seen = unit.type() == NAL_SPS ? spsSeen : ppsSeen;
    if (unit.type() != NAL_SPS && unit.type() != NAL_PPS) continue;
    if (!seen) sets.clear();  // a frame's parameter sets replace those of earlier frames
    seen = true;
    std::vector<uint8_t> bytes(unit.data, unit.data + unit.size);
    if (std::find(sets.begin(), sets.end(), bytes) == sets.end()) sets.push_back(std::move(bytes));
  }
}

// trackId_ and the schedule are set only after the writer accepted the track, so writeFrame can
// take a nonzero trackId_ as proof that schedule_ exists. An SPS whose order fields cannot be read
// gets a reorder bound of 0.
int Mp4Recording::addVideoTrack(const SpsInfo& format) {
  if (!fileHandle_->addH264Track(latestSps_, latestPps_, format)) return -3;
  trackId_ = 1;
  trackFormat_ = format;
  trackSps_ = latestSps_.front();
  const std::optional<SpsOrderFields> order = parseSpsOrder(trackSps_.data(), trackSps_.size());
  schedule_ = std::make_unique<PresentationSchedule>(order ? reorderBound(*order) : 0,
                                                     order ? order->maxNumReorderFrames.value_or(0) : 0);
  if (debugOut_ != nullptr) {
    std::fprintf(debugOut_, "sps: {%02X, %02X, %02X}\n", format.profileIdc, format.constraintFlags,
                 format.levelIdc);
  }
  return 0;
}

// Units held back from earlier frames come first, so parameter sets precede the picture that needs
// them. Access unit delimiters are left out.
void Mp4Recording::buildSample() {
  sample_.clear();
  sample_.insert(sample_.end(), pendingUnits_.begin(), pendingUnits_.end());
  pendingUnits_.clear();
  for (const NalUnit& unit : units_) {
    if (unit.type() != NAL_AUD) appendLengthPrefixed(sample_, unit);
  }
}

Mp4Recording::FrameResult Mp4Recording::writeFrame(const uint8_t* data, uint32_t length, uint32_t timestampMs,
                                                   bool isKeyFrame) {
  (void)isKeyFrame;  // the frame's own units decide: only an IDR picture can begin a file
  if (!fileHandle_) return FrameResult::NoFile;
  if (fileHandle_->failed()) return FrameResult::FileFailed;
  const FrameUnits frame = scanFrame(data, length);
  rememberParameterSets();
  const std::optional<PictureOrder> order = pictureOrder_.accessUnit(units_);
  if (!frame.hasSlice) {
    // Parameter sets or SEI sent on their own go with the next picture.
    if (trackId_ != 0 && pendingUnits_.size() < kMaxPendingBytes) {
      for (const NalUnit& unit : units_) {
        if (unit.type() != NAL_AUD) appendLengthPrefixed(pendingUnits_, unit);
      }
    }
    return FrameResult::Dropped;
  }
  const bool canBeginFile = frame.hasIdr && !latestSps_.empty() && !latestPps_.empty();
  if (trackId_ == 0) {
    if (!canBeginFile) return FrameResult::Dropped;
    const std::optional<SpsInfo> format = parseSps(latestSps_.front().data(), latestSps_.front().size());
    if (!format) return FrameResult::Dropped;
    if (addVideoTrack(*format) < 0)
      return fileHandle_->failed() ? FrameResult::FileFailed : FrameResult::Dropped;
  } else if (canBeginFile) {
    const bool newStream =
        frame.firstSps != nullptr && !std::equal(trackSps_.begin(), trackSps_.end(), frame.firstSps->data,
                                                 frame.firstSps->data + frame.firstSps->size);
    // Returned before buildSample, so pending units and the last timestamp are untouched and this
    // frame is in no file yet.
    if (newStream || cutRequested_) return FrameResult::NewFileNeeded;
  }
  buildSample();
  const uint32_t duration = sampleDurationTicks(!hasLastTimestamp_, lastTimestampMs_, timestampMs);
  // sample_ is left moved-from here; buildSample clears it before the next use.
  schedule_->add(std::move(sample_), duration == kInvalidDuration ? kDefaultSampleTicks : duration,
                 frame.hasIdr, order);
  if (!writeReadySamples()) return FrameResult::FileFailed;
  lastTimestampMs_ = timestampMs;
  hasLastTimestamp_ = true;
  return FrameResult::Written;
}

}  // namespace voxa::record
