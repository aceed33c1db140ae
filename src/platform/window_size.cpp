#include "platform/window_size.h"

#include <algorithm>
#include <cmath>

namespace platform {
namespace {

int fit(int preferred, int minimum, int largest, double share, int work) {
  if (work <= 0) return std::max(preferred, minimum);
  const int grown = std::max(preferred, int(std::floor(share * work)));
  const int bounded = std::min(grown, std::max(largest, preferred));
  return std::max(std::min(bounded, work), minimum);
}

}  // namespace

Size opening_size(const WindowSizing& sizing, Size work_area) {
  if (work_area.width <= 0 || work_area.height <= 0) work_area = {};
  return {fit(sizing.preferred.width, sizing.minimum.width, sizing.largest.width, sizing.share,
              work_area.width),
          fit(sizing.preferred.height, sizing.minimum.height, sizing.largest.height, sizing.share,
              work_area.height)};
}

}  // namespace platform
