// The part of a slot that its media threads work on: the frame queues between them, the video
// decoder, the received bit rate and the pending snapshot.
#pragma once

#include <atomic>

#include "media/frame_queue.h"
#include "media/snapshot.h"
#include "media/video_decoder.h"

namespace voxa::media {

struct ChannelMedia {
  ChannelMedia() = default;
  ChannelMedia(const ChannelMedia&) = delete;
  ChannelMedia& operator=(const ChannelMedia&) = delete;

  FrameQueue videoQueue;              // data reader pushes, recording thread pops
  FrameQueue audioQueue;              // data reader pushes, audio thread pops
  VideoDecoder decoder;               // data reader thread only (opened before any thread runs)
  std::atomic<float> bitrateKbps{0};  // data reader writes; status ticks read and reset
  SnapshotRequest snapshot;           // window thread asks, data reader fulfils
};

}  // namespace voxa::media
