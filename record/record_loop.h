// The recording thread of a channel: takes video frames from the channel's video queue, paces
// them to their timestamps and counts them, and hands them to the recorder.
#pragma once

#include <cstdint>

#include "app/core_services.h"
#include "app/device_channel.h"

namespace voxa::record {

// How long to hold a frame back so frames leave at the pace of their timestamps. Keeps the base
// pair (tick, timestamp) of the channel up to date. Returns the milliseconds to sleep (0: none).
int paceDelayMs(app::DeviceChannel& channel, uint32_t nowTick, uint32_t timestampMs);

// Recording thread: one video frame (clear header + payload). Notes its statusN, skips frames of
// other codecs and everything before the first key frame, paces, counts it, hands it to the
// recorder.
void recordVideoFrame(app::DeviceChannel& channel, app::CoreServices& services, const uint8_t* packet,
                      int32_t size);

// Recording thread of `channel`: runs while `running` is set, polling the queue every 8 ms while
// it is empty. Clears channel.recordingThread.alive as its last action.
void runRecordingLoop(app::DeviceChannel& channel, app::CoreServices& services);

}  // namespace voxa::record
