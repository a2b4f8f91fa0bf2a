// Synthetic sensor images: fingerprint-like 8-bit grayscale frames whose ridges drift from frame
// to frame, the sensor's dead pixels, and the two byte layouts in which subscription events carry
// them.
//
// images_blob: a 4-byte header, then the images.
//   offset 0, 1 byte: width in pixels      offset 1, 1 byte: height in pixels
//   offset 2, 1 byte: image count n        offset 3, 1 byte: bits per pixel (8)
//   offset 4: n images of width x height bytes each, row by row from the top, 0 black, 255 white.
// dead_pixel_byte_list: 2 bytes per dead pixel, its column (x) then its row (y).
#ifndef ZVT_SIMULATOR_IMAGES_H
#define ZVT_SIMULATOR_IMAGES_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace zvt_simulator {

using Bytes = std::vector<uint8_t>;

struct DeadPixel {
    uint8_t x;
    uint8_t y;
};

constexpr size_t kImagesBlobHeader = 4;
constexpr uint8_t kBitsPerPixel = 8;
// Dead pixels read as black.
constexpr uint8_t kDeadPixelValue = 0;

// The sensor's dead pixels: a fixed, well spread set (up to six, fewer on tiny sensors).
std::vector<DeadPixel> choose_dead_pixels(uint8_t width, uint8_t height);

// One frame of width x height pixels; sequence moves the finger and its ridges.
Bytes render_frame(uint8_t width, uint8_t height, uint32_t sequence,
                   const std::vector<DeadPixel> &dead);

// The header and one frame.
Bytes images_blob(uint8_t width, uint8_t height, const Bytes &frame);

Bytes dead_pixel_byte_list(const std::vector<DeadPixel> &dead);

}  // namespace zvt_simulator

#endif  // ZVT_SIMULATOR_IMAGES_H
