// What working out the display order costs the recording thread: a noisy 1080p stream from libx264's
// default preset (B-frames as references) recorded into a file, timing per frame the order count
// alone, the Annex-B split every frame already pays (the reference), and the whole writeFrame; and
// how many frames wait for their presentation time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "record/mp4_recording.h"
#include "record/nal_units.h"
#include "record/picture_order.h"
#include "record/presentation_schedule.h"
#include "recording_test_support.h"
#include "x264_streams.h"

namespace {

using Clock = std::chrono::steady_clock;
using voxa::record::testing::StreamFrame;

double microsecondsPerFrame(Clock::duration total, size_t frames) {
  return std::chrono::duration<double, std::micro>(total).count() / double(frames);
}

// Runs `body` over every frame `rounds` times and returns the time per frame.
template <typename Body>
double perFrame(const std::vector<StreamFrame>& frames, int rounds, Body body) {
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const StreamFrame& f : frames) body(f);
  }
  return microsecondsPerFrame(Clock::now() - start, frames.size() * size_t(rounds));
}

}  // namespace

int main() {
  voxa::record::testing::TempFolder folder;
  const std::vector<StreamFrame> frames =
      voxa::record::testing::x264Stream(folder, "bench", "-vf scale=1920:1080,noise=alls=12:allf=t", 250);
  if (frames.size() != 250) {
    std::fprintf(stderr, "no stream from ffmpeg/libx264\n");
    return 1;
  }
  size_t bytes = 0;
  for (const StreamFrame& f : frames) bytes += f.accessUnit.size();
  std::printf("stream: 250 frames 1920x1080, libx264 default preset, %.1f KiB per frame\n",
              double(bytes) / 1024.0 / 250.0);

  constexpr int kRounds = 20;
  std::vector<voxa::record::NalUnit> units;
  const double split = perFrame(frames, kRounds, [&](const StreamFrame& f) {
    voxa::record::splitNalUnits(f.accessUnit.data(), f.accessUnit.size(), units);
  });
  const double order = perFrame(frames, kRounds, [&](const StreamFrame& f) {
    static voxa::record::PictureOrderCounter counter;
    voxa::record::splitNalUnits(f.accessUnit.data(), f.accessUnit.size(), units);
    (void)counter.accessUnit(units);
  });
  std::printf("per frame: Annex-B split %.2f us (reference), split + order count %.2f us\n", split, order);

  double write = 0;
  for (int r = 0; r < 3; ++r) {
    const std::string path = folder.file("bench" + std::to_string(r) + ".mp4");
    std::unique_ptr<voxa::record::OutputFile> file;
    std::string error;
    voxa::record::OutputFile::create(path, &file, &error);
    voxa::record::Mp4Recording session(nullptr);
    session.setFile(std::make_unique<voxa::record::Mp4Writer>(std::move(file), path));
    const auto start = Clock::now();
    for (const StreamFrame& f : frames)
      session.writeFrame(f.accessUnit.data(), uint32_t(f.accessUnit.size()), f.timestampMs, f.key);
    session.close();
    write += microsecondsPerFrame(Clock::now() - start, frames.size()) / 3;
  }
  std::printf("per frame: whole writeFrame into a file %.2f us\n", write);

  // Frames waiting for their presentation time (the recording's extra latency).
  voxa::record::PictureOrderCounter counter;
  std::optional<voxa::record::PresentationSchedule> schedule;
  size_t mostHeld = 0;
  for (const StreamFrame& f : frames) {
    voxa::record::splitNalUnits(f.accessUnit.data(), f.accessUnit.size(), units);
    const auto picture = counter.accessUnit(units);
    if (!schedule) {
      const voxa::record::SpsOrderFields* sps = counter.sps(0);
      if (sps == nullptr) return 1;
      schedule.emplace(reorderBound(*sps), sps->maxNumReorderFrames.value_or(0));
      std::printf("reorder bound %u, declared delay %u\n", reorderBound(*sps),
                  sps->maxNumReorderFrames.value_or(0));
    }
    schedule->add({}, 4800, f.key, picture);
    while (schedule->takeReady()) {
    }
    mostHeld = std::max(mostHeld, schedule->held());
  }
  std::printf("frames waiting at most %zu (%zu ms at 25 fps), presentation delay %llu frames\n", mostHeld,
              mostHeld * 40, static_cast<unsigned long long>(schedule->delay()));
  return 0;
}
