// H.264 from a source that is passed through without decoding: its packets (Annex-B as RTSP
// gives them, or length-prefixed as MP4 and Matroska files hold them) become the access units the
// device sends: 4-byte start codes, the latest SPS and PPS in front of every key frame, access unit
// delimiters left out. A key frame is an IDR picture or a picture carrying a recovery point SEI (a
// camera with periodic intra refresh sends no other).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/camera_settings.h"

namespace voxa::device {

// Owner's thread only.
class AccessUnitFramer {
 public:
  // The stream's codec configuration: an avcC record or Annex-B parameter sets; empty is fine.
  // False when an avcC record is malformed (nothing is kept from it then).
  bool setExtradata(const uint8_t* data, size_t size);
  // One packet holding one access unit. False when it holds no picture (parameter sets or SEI on
  // their own are kept for the next picture) or cannot be split; `out` is then untouched.
  bool frame(const uint8_t* data, size_t size, VideoFrame* out);
  // Whether the parameter sets of the last key frame differ from those of the one before (a new
  // picture format); cleared by the call.
  bool takeFormatChange();

 private:
  struct Nal {
    const uint8_t* data;
    size_t size;
  };
  std::vector<Nal> split(const uint8_t* data, size_t size) const;
  void keep(const Nal& nal);

  size_t lengthSize_ = 0;  // 0: Annex-B packets
  std::vector<uint8_t> sps_;
  std::vector<uint8_t> pps_;
  std::vector<uint8_t> pending_;  // SEI units sent without a picture, 4-byte start codes each
  bool pendingRecovery_ = false;  // one of them is a recovery point
  std::vector<uint8_t> lastKeySps_;
  bool formatChanged_ = false;
};

// Any thread. Whether an SEI NAL unit (with its header byte) holds a recovery point message.
bool seiHasRecoveryPoint(const uint8_t* nal, size_t size);

}  // namespace voxa::device
