/*
 * Keeps the video area as a list of picture layers over an idle picture and composes them into one
 * image on demand. draw and drawBlack add a layer through place, which drops the layers it
 * overlaps, so those left never overlap each other. putIdlePicture empties the list and raises the
 * epoch, so pictures laid out earlier are refused. Each change raises the generation and calls the
 * listener once the lock is free.
 */
#include "media/video_canvas.h"

#include <algorithm>
#include <cstring>

namespace voxa::media {
namespace {

// Both sizes share one atomic value, so a reader never pairs a new width with an old height.
uint64_t packSize(int width, int height) {
  return static_cast<uint64_t>(static_cast<uint32_t>(width)) << 32 | static_cast<uint32_t>(height);
}

// Copies `layer` into `target` (a whole-area BGR image), clipped to the area; a picture of
// another size than the rectangle is stretched by nearest neighbour.
void paintLayer(Picture& target, const CanvasLayer& layer) {
  const Rect area{0, 0, target.width, target.height};
  const Rect& r = layer.rect;
  const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
  const int x1 = std::min(r.x + r.width, area.width), y1 = std::min(r.y + r.height, area.height);
  if (x0 >= x1 || y0 >= y1) return;
  const size_t targetRow = static_cast<size_t>(target.width) * 3;
  const Picture* source = layer.picture.get();
  const bool exact = source != nullptr && source->width == r.width && source->height == r.height;
  for (int y = y0; y < y1; ++y) {
    uint8_t* out = target.bgr.data() + static_cast<size_t>(y) * targetRow + static_cast<size_t>(x0) * 3;
    const size_t bytes = static_cast<size_t>(x1 - x0) * 3;
    if (source == nullptr || source->width <= 0 || source->height <= 0) {
      std::memset(out, 0, bytes);
    } else if (exact) {
      // Starts past the clipped part: with r.x at -10, x0 is 0 and copying begins at source column
      // 10.
      const uint8_t* in =
          source->bgr.data() + (static_cast<size_t>(y - r.y) * static_cast<size_t>(source->width) +
                                static_cast<size_t>(x0 - r.x)) *
                                   3;
      std::memcpy(out, in, bytes);
    } else {
      // Rounds down, so the index stays below the source height: with 240 rows stretched to 480,
      // row 101 reads row 50.
      const int sy = (y - r.y) * source->height / r.height;
      for (int x = x0; x < x1; ++x, out += 3) {
        const int sx = (x - r.x) * source->width / r.width;
        std::memcpy(
            out,
            source->bgr.data() +
                (static_cast<size_t>(sy) * static_cast<size_t>(source->width) + static_cast<size_t>(sx)) * 3,
            3);
      }
    }
  }
}

}  // namespace

VideoCanvas::VideoCanvas(int width, int height) : size_(packSize(width, height)) {}

std::pair<int, int> VideoCanvas::size() const {
  const uint64_t size = size_.load();
  return {static_cast<int>(size >> 32), static_cast<int>(size & 0xFFFFFFFFu)};
}

void VideoCanvas::resize(int width, int height) {
  // The size goes first: a thread that reads the epoch and then still gets the old size holds an
  // old epoch, so its picture is refused or wiped.
  size_.store(packSize(width, height));
  putIdlePicture();
}

namespace {

bool overlap(const Rect& a, const Rect& b) {
  // Strict comparisons: rectangles that only share an edge do not overlap, so neighbouring cells
  // keep their layers.
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

}  // namespace

bool VideoCanvas::place(CanvasLayer layer, uint64_t laidOutIn) {
  const int slot = layer.slot;
  const uint32_t stampMs = layer.stampMs;
  std::vector<CanvasLayer> hidden;  // released after the lock is left
  {
    std::lock_guard guard(lock_);
    // Tested under the lock that putIdlePicture holds to raise the epoch, so no old layer slips in
    // after the wipe.
    if (laidOutIn != epoch_.load()) return false;  // laid out for a layout that has gone
    layer.order = nextOrder_++;
    // A layer wholly under the new one can never show again before the next idle repaint; one it
    // partly overlaps belongs to another layout and would leave pieces in the gaps.
    auto gone = std::stable_partition(layers_.begin(), layers_.end(),
                                      [&](const CanvasLayer& l) { return !overlap(layer.rect, l.rect); });
    std::move(gone, layers_.end(), std::back_inserter(hidden));
    layers_.erase(gone, layers_.end());
    layers_.push_back(std::move(layer));
  }
  changed(slot, stampMs);
  return true;
}

bool VideoCanvas::draw(const Rect& rect, std::shared_ptr<const Picture> picture, int slot, uint32_t stampMs,
                       uint64_t laidOutIn) {
  if (rect.empty()) return false;
  return place({rect, std::move(picture), 0, slot, stampMs}, laidOutIn);
}

bool VideoCanvas::drawBlack(const Rect& rect, int slot, uint64_t laidOutIn) {
  if (rect.empty()) return false;
  return place({rect, nullptr, 0, slot, 0}, laidOutIn);
}

void VideoCanvas::putIdlePicture() {
  std::vector<CanvasLayer> wiped;
  {
    std::lock_guard guard(lock_);
    epoch_.fetch_add(1);
    wiped.swap(layers_);
  }
  changed(0, 0);
}

void VideoCanvas::changed(int slot, uint32_t stampMs) {
  // Raised after the layers changed, outside the lock: a frame may already hold a change its
  // generation does not count yet, never the reverse.
  generation_.fetch_add(1);
  if (listener_) listener_(slot, stampMs);
}

CanvasFrame VideoCanvas::frame() const {
  CanvasFrame frame;
  const uint64_t size = size_.load();
  frame.width = static_cast<int>(size >> 32);
  frame.height = static_cast<int>(size & 0xFFFFFFFFu);
  std::lock_guard guard(lock_);
  frame.generation = generation_.load();
  frame.layers = layers_;
  return frame;
}

Picture VideoCanvas::compose() const {
  const CanvasFrame current = frame();
  Picture image = idlePicture(current.width, current.height);
  // The layers are frame's copy, so the painting runs without the lock.
  for (const CanvasLayer& layer : current.layers) paintLayer(image, layer);
  return image;
}

// changed reads listener_ without a lock, so set it before other threads draw.
void VideoCanvas::setChangeListener(ChangeListener listener) { listener_ = std::move(listener); }

Picture VideoCanvas::idlePicture(int width, int height) {
  Picture idle;
  idle.width = std::max(width, 0);
  idle.height = std::max(height, 0);
  idle.bgr.assign(static_cast<size_t>(idle.width) * static_cast<size_t>(idle.height) * 3, 0);
  auto green = [&](int x, int y) {
    // At width 1 the second column, 0 + 1, falls outside and is dropped.
    if (x < 0 || y < 0 || x >= idle.width || y >= idle.height) return;
    idle.bgr[(static_cast<size_t>(y) * static_cast<size_t>(idle.width) + static_cast<size_t>(x)) * 3 + 1] =
        255;
  };
  // Columns 535-536 and rows 304-305 at 1071 x 609.
  for (int y = 0; y < idle.height; ++y) {
    green(idle.width / 2, y);
    green(idle.width / 2 + 1, y);
  }
  for (int x = 0; x < idle.width; ++x) {
    green(x, idle.height / 2);
    green(x, idle.height / 2 + 1);
  }
  return idle;
}

}  // namespace voxa::media
