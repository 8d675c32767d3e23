#include "app/core_services.h"

namespace voxa::app {

void SelectorState::set(const std::string& text) {
  std::lock_guard lock(lock_);
  text_ = text;
}

std::string SelectorState::text() const {
  std::lock_guard lock(lock_);
  return text_;
}

void SlotControlsBoard::change(int slot, const std::function<void(SlotControls&)>& edit) {
  std::lock_guard lock(lock_);
  SlotControls& controls = controls_[static_cast<size_t>(slot - 1)];
  edit(controls);
  port_.setSlotControls(slot, controls);
}

SlotControls SlotControlsBoard::get(int slot) const {
  std::lock_guard lock(lock_);
  return controls_[static_cast<size_t>(slot - 1)];
}

int defaultRestartRandom(uint32_t seedTick) {
  // The first draw of the classic C library generator after seeding with the tick count.
  return static_cast<int>(((seedTick * 214013u + 2531011u) >> 16) & 0x7FFF);
}

}  // namespace voxa::app
