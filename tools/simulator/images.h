// The subscription's frames: fingerprint-like 8-bit images whose ridges move from frame to frame,
// and the sensor's dead pixels.
#ifndef ZVT_SIMULATOR_IMAGES_H
#define ZVT_SIMULATOR_IMAGES_H

#include <stdint.h>

#include "tools.h"

namespace zvt_simulator {

using zvt_tools::Bytes;

// Column, then row, of each dead pixel: six spread over the sensor (fewer on tiny ones).
Bytes choose_dead_pixels(uint8_t width, uint8_t height);
// images_blob of frame `sequence`: width, height, count 1, 8 bits, then the image.
Bytes render_blob(uint8_t width, uint8_t height, uint32_t sequence, const Bytes &dead);

}  // namespace zvt_simulator

#endif  // ZVT_SIMULATOR_IMAGES_H
