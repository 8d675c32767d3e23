// Seams of the channel core: time and the restart delay's random source. The recording and audio
// stages that other parts of the program plug in are record::Recorder and media::AudioSink.
#pragma once

#include <cstdint>
#include <functional>

#include "clock/clock.h"

namespace voxa::app {

// Any thread (window and connection threads, possibly at once): a number in 0..32767 for the
// restart delay, seeded from `seedTick`.
using RestartRandom = std::function<int(uint32_t seedTick)>;

// The C library's generator seeded with the tick count.
int defaultRestartRandom(uint32_t seedTick);

}  // namespace voxa::app
