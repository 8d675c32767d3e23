// Decode-and-convert time per picture of the channel's video decoder at camera resolutions.
// Prints figures; never fails on time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <random>
#include <vector>

extern "C" {
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "h264_encoder.h"
#include "media/video_decoder.h"

namespace {

using Clock = std::chrono::steady_clock;
using voxa::testing::H264Encoder;
using voxa::testing::RgbImage;

// A moving gradient with a moving block and some noise, so that P frames carry real data.
RgbImage scene(int width, int height, int frame, std::mt19937& random) {
  // Three bytes per pixel; the cast comes first so that the product is computed in size_t.
  RgbImage image{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
  // The block moves 12 pixels per frame and wraps before its 200 pixels would leave the picture,
  // so the width must be above 200. At 1280 wide, frame 49 puts it at x 588.
  const int blockX = (frame * 12) % (width - 200);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool inBlock = x >= blockX && x < blockX + 200 && y >= 100 && y < 300;
      // Noise of 0 to 2 from the caller's generator, which runs on from picture to picture, so no
      // two frames repeat the same pattern by design.
      const auto noise = static_cast<uint8_t>(random() % 3);
      const auto r = static_cast<uint8_t>(inBlock ? 230 : (x + frame * 4) % 256);
      const auto g = static_cast<uint8_t>(inBlock ? 40 : (y + frame * 2) % 256);
      image.set(x, y, static_cast<uint8_t>(r + noise), g, static_cast<uint8_t>((x + y) % 256));
    }
  }
  return image;
}

// A value-initialised Figures, all zeros, stands for a decoder that did not open.
struct Figures {
  double meanMs, medianMs, p95Ms, maxMs;
  size_t pictures;
};

// One decoder handles all passes, so its set-up in open() is not timed. Each decode call is timed,
// including calls that return no picture, and the pictures are counted separately. Needs at least
// one packet and one pass, because the percentiles index into the sorted times.
Figures measure(const std::vector<std::vector<uint8_t>>& packets, int passes) {
  voxa::media::VideoDecoder decoder;
  if (!decoder.open()) return {};
  std::vector<double> times;
  size_t pictures = 0;
  for (int pass = 0; pass < passes; ++pass) {
    for (const auto& packet : packets) {
      const auto start = Clock::now();
      auto picture = decoder.decode(packet.data(), static_cast<int32_t>(packet.size()));
      // The clock is read before the picture goes out of scope, so releasing it is not part of the
      // time.
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (picture) ++pictures;
    }
  }
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  const double mean = std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(times.size());
  // With 50 packets and 3 passes there are 150 times: the median is element 75 and the 95th
  // percentile element 142 of the sorted list.
  return {mean, sorted[sorted.size() / 2], sorted[sorted.size() * 95 / 100], sorted.back(), pictures};
}

void run(const char* name, int width, int height, int frames, int passes) {
  H264Encoder encoder(width, height, false, /*keyInterval=*/25, /*crf=*/26, "veryfast");
  if (!encoder.ok()) {
    std::printf("%s: %s\n", name, encoder.error().c_str());
    return;
  }
  // The fixed seed gives the same noise, and so the same input pictures, in every run.
  std::mt19937 random(7);
  std::vector<std::vector<uint8_t>> packets;
  size_t bytes = 0;
  // All access units are encoded and given their media header beforehand, which keeps drawing and
  // encoding out of the decoder's times.
  for (int i = 0; i < frames; ++i) {
    const std::vector<uint8_t> accessUnit = encoder.encode(scene(width, height, i, random));
    bytes += accessUnit.size();
    packets.push_back(voxa::testing::withMediaHeader(accessUnit));
  }
  const Figures f = measure(packets, passes);
  std::printf(
      "%-6s %4dx%-4d %3zu pictures of %4zu (avg %6.1f KiB/access unit): decode+convert mean %6.2f ms, "
      "median %6.2f ms, p95 %6.2f ms, max %6.2f ms -> %6.1f pictures/s on one thread\n",
      name, width, height, f.pictures, packets.size() * static_cast<size_t>(passes),
      static_cast<double>(bytes) / frames / 1024.0, f.meanMs, f.medianMs, f.p95Ms, f.maxMs,
      f.meanMs > 0 ? 1000.0 / f.meanMs : 0.0);
}

// What the cached converter saves: converting one picture with a scaler made for it and freed
// afterwards, against converting with one kept from the previous picture.
void compareScalerSetUp(const char* name, int width, int height, int rounds) {
  // A flat YUV 4:2:0 picture: each chroma plane has a quarter of the luma samples, 230400 against
  // 921600 at 720p. Both chroma planes read the same buffer.
  std::vector<uint8_t> luma(static_cast<size_t>(width) * height, 90), chroma(luma.size() / 4, 128);
  const uint8_t* source[4] = {luma.data(), chroma.data(), chroma.data(), nullptr};
  const int sourceStride[4] = {width, width / 2, width / 2, 0};
  // The 64 bytes beyond the picture leave room for vector code that writes past the end of the
  // last row.
  std::vector<uint8_t> bgr(static_cast<size_t>(width) * height * 3 + 64);
  uint8_t* target[4] = {bgr.data(), nullptr, nullptr, nullptr};
  const int targetStride[4] = {width * 3, 0, 0, 0};
  // Source and target have the same size, so the scaler only converts the pixel format.
  auto makeScaler = [&] {
    return sws_getContext(width, height, AV_PIX_FMT_YUV420P, width, height, AV_PIX_FMT_BGR24,
                          SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
  };
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    SwsContext* scaler = makeScaler();
    sws_scale(scaler, source, sourceStride, 0, height, target, targetStride);
    sws_freeContext(scaler);
  }
  const double fresh = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
  // Made before the clock is restarted, so its set-up is left out of the second figure.
  SwsContext* kept = makeScaler();
  start = Clock::now();
  for (int i = 0; i < rounds; ++i) sws_scale(kept, source, sourceStride, 0, height, target, targetStride);
  const double cached = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
  sws_freeContext(kept);
  std::printf(
      "%-6s conversion to BGR alone: %6.2f ms with a new scaler per picture, %6.2f ms with the kept one\n",
      name, fresh, cached);
}

}  // namespace

int main() {
  // Keeps FFmpeg's informational messages from mixing with the printed figures.
  av_log_set_level(AV_LOG_ERROR);
  run("720p", 1280, 720, 50, 3);
  run("1080p", 1920, 1080, 50, 3);
  compareScalerSetUp("720p", 1280, 720, 100);
  compareScalerSetUp("1080p", 1920, 1080, 100);
  return 0;
}
