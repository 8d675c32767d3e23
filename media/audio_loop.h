// The audio thread of a channel: takes queued audio frames and hands them to the audio sink,
// holding back while the queue runs low so playback does not stutter frame by frame.
#pragma once

#include "app/core_services.h"
#include "app/device_channel.h"

namespace voxa::media {

// Audio thread of `channel`: runs while `running` is set. Clears channel.audioThread.alive as its
// last action. Frames still queued when it ends stay queued.
void runAudioLoop(app::DeviceChannel& channel, app::CoreServices& services);

}  // namespace voxa::media
