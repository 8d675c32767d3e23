// A YUV 4:2:0 picture someone else owns: three planes and their strides.
#pragma once

#include <array>
#include <cstdint>

namespace voxa::device {

struct PictureBuffer {
  std::array<uint8_t*, 3> planes{};
  std::array<int, 3> strides{};
};

}  // namespace voxa::device
