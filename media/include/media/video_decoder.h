#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace voxa::media {

// A decoded picture: 24-bit pixels in blue, green, red order, rows top-down, each row exactly
// width * 3 bytes (no padding; whoever needs 4-byte aligned rows pads while copying).
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgr;  // width * height * 3 bytes
};

// H.264 access units in, BGR pictures out. One decoder per channel, used only by that channel's
// data reader thread; it keeps its state across sessions of the channel.
class VideoDecoder {
 public:
  static constexpr int32_t kHeaderSize = 16;  // clear media header in front of the payload

  VideoDecoder() = default;
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;
  ~VideoDecoder();  // closes the decoder

  // Owner thread: opens the H.264 decoder (reopening closes the previous one first); false when
  // no H.264 decoder can be opened, after which `decode` yields nothing until `open` succeeds.
  bool open();
  // Owner thread: `packet` is the clear 16-byte media header followed by the H.264 payload,
  // `size` the whole length; the bytes stay the caller's. Returns the newest picture completed by
  // this packet at its own size (the caller owns it), null when none came out or the input was bad.
  std::unique_ptr<Picture> decode(const uint8_t* packet, int32_t size);
  // Owner thread: decodes like `decode` but keeps the newest picture inside for `convert`; true
  // when this packet completed a picture.
  bool decodeFrame(const uint8_t* packet, int32_t size);
  // Owner thread: the picture kept by the last successful decodeFrame, converted to BGR and scaled
  // to `width` x `height` in one step (its own size when either is 0 or less); null when there is
  // none or the conversion fails. The scaler is kept while source and target stay the same.
  std::unique_ptr<Picture> convert(int width, int height);
  // Owner thread: size of the picture kept for `convert` (0 when none).
  int pictureWidth() const;
  int pictureHeight() const;
  // Owner thread: releases decoder, picture and converter; `decode` then yields nothing.
  void close();

 private:
  // One cached conversion: the scaler with what it was made for.
  struct Scaler {
    SwsContext* context = nullptr;
    struct Key {
      int width = 0, height = 0, format = -1, colorSpace = -1, targetWidth = 0, targetHeight = 0;
      int targetFormat = -1, flags = 0;
      bool fullRange = false;
      bool operator==(const Key&) const = default;
    } key;
  };
  // YUV planes of the picture scaled to the place it is drawn in, before their conversion to BGR.
  struct Planes {
    uint8_t* data[4] = {};
    int linesize[4] = {};
    int width = 0, height = 0;
  };

  bool sendPayload(const uint8_t* payload, int32_t size);
  bool receiveNewestFrame();
  static bool prepareScaler(Scaler& scaler, const Scaler::Key& key);
  static void freeScaler(Scaler& scaler);
  bool scaleToPlace(const Scaler::Key& source, int width, int height);
  std::unique_ptr<Picture> toBgr(Scaler& scaler, const Scaler::Key& key, const uint8_t* const planes[],
                                 const int strides[], int width, int height);

  // All fields belong to the owner thread.
  AVCodecContext* codecContext_ = nullptr;
  AVFrame* picture_ = nullptr;   // newest decoded picture
  AVFrame* received_ = nullptr;  // scratch for pictures still coming out of the decoder
  AVPacket* packet_ = nullptr;   // reused for every input
  bool havePicture_ = false;     // picture_ holds a picture for convert
  Scaler fullSize_;              // conversions at the picture's own size (snapshots)
  Scaler scaled_;                // straight to BGR at the size of its place (pictures that are not YUV)
  Scaler shrink_;                // YUV planes to the size of their place
  Scaler placeToBgr_;            // those planes to BGR
  Planes placePlanes_;           // what shrink_ writes and placeToBgr_ reads
};

}  // namespace voxa::media
