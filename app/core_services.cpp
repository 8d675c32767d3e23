#include "app/core_services.h"

#include "protocol/commands.h"

namespace voxa::app {

void SelectorState::set(const std::string& text) {
  std::lock_guard lock(lock_);
  text_ = text;
}

std::string SelectorState::text() const {
  std::lock_guard lock(lock_);
  return text_;
}

void setPanTiltEnabled(WindowPort& port, bool enabled) {
  for (const auto& button : protocol::kPtzButtons) port.setControlEnabled(button.controlId, enabled);
}

int defaultRestartRandom(uint32_t seedTick) {
  // The first draw of the classic C library generator after seeding with the tick count.
  return static_cast<int>(((seedTick * 214013u + 2531011u) >> 16) & 0x7FFF);
}

}  // namespace voxa::app
