/*
 * Maps a slot to its rectangle and visibility: the whole area below two running or in single view,
 * otherwise a quarter cell. Repaint requests raised there wait for the idle tick.
 */
#include "media/video_layout.h"

namespace voxa::media {

Rect cellRect(int slot, int width, int height) {
  if (slot < 1 || slot > 4) return {};
  const int halfW = width / 2;
  const int halfH = height / 2;
  const bool right = slot == 2 || slot == 4;
  const bool bottom = slot == 3 || slot == 4;
  // At width 640 the left cells span 0 to 317 and the right ones start at 323.
  return {right ? halfW + 3 : 0, bottom ? halfH + 3 : 0, halfW - 2, halfH - 2};
}

Destination VideoLayout::destination(int slot, int width, int height) {
  const Rect whole{0, 0, width, height};
  if (runningCount_.load() < 2) return {whole, true};
  if (singleView_.load()) return {whole, slot == selectedSlot_.load()};
  // The exchange lets only the first grid call after a single view request the repaint.
  if (leftSingleView_.exchange(false)) repaintRequest_.store(true);
  return {cellRect(slot, width, height), true};
}

bool VideoLayout::onIdleTick(int runningNow) {
  bool repaint = runningNow != runningCount_.exchange(runningNow);
  if (repaintRequest_.exchange(false)) repaint = true;
  return repaint;
}

void VideoLayout::enterSingleView(int slot) {
  selectedSlot_.store(slot);
  leftSingleView_.store(true);
  singleView_.store(true);
}

void VideoLayout::leaveSingleView() {
  singleView_.store(false);
  selectedSlot_.store(0);
}

void VideoLayout::slotStopped(int slot) {
  if (singleView_.load() && selectedSlot_.load() == slot) leaveSingleView();
}

}  // namespace voxa::media
