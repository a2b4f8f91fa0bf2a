// The subscription's images and dead pixels (images.h).
#include "images.h"

#include <math.h>

#include <algorithm>

namespace zvt_simulator {

// Six positions spread over the sensor, apart from the edges.
Bytes choose_dead_pixels(uint8_t width, uint8_t height) {
    static const double kSpots[][2] = {{0.21, 0.17}, {0.73, 0.29}, {0.42, 0.53},
                                       {0.86, 0.66}, {0.12, 0.81}, {0.58, 0.92}};
    Bytes dead;
    const size_t wanted = std::min<size_t>(6, static_cast<size_t>(width) * height / 64);
    for (size_t i = 0; i < wanted; ++i) {
        dead.push_back(static_cast<uint8_t>(kSpots[i][0] * (width - 1) + 0.5));
        dead.push_back(static_cast<uint8_t>(kSpots[i][1] * (height - 1) + 0.5));
    }
    return dead;
}

namespace {

double smoothstep(double edge0, double edge1, double x) {
    const double t = std::min(1.0, std::max(0.0, (x - edge0) / (edge1 - edge0)));
    return t * t * (3.0 - 2.0 * t);
}

}  // namespace

// images_blob: width, height, count 1, 8 bits, then a fingerprint-like image with deterministic
// noise (the same on every run and platform), its dead pixels black.
Bytes render_blob(uint8_t width, uint8_t height, uint32_t sequence, const Bytes &dead) {
    const double w = width, h = height, t = sequence;
    const double core_x = w * (0.50 + 0.07 * sin(0.35 * t));
    const double core_y = h * (0.46 + 0.05 * cos(0.27 * t));
    const double turn = 0.08 * sin(0.21 * t);
    const double pressure = 0.80 + 0.15 * sin(0.5 * t + 1.0);
    const double ridge_period = std::max(4.0, std::min(w, h) / 17.0);
    // The contact area follows the core.
    const double contact_x = w * 0.5 + 0.4 * (core_x - w * 0.5), radius_x = w * 0.47;
    const double contact_y = h * 0.5 + 0.4 * (core_y - h * 0.5), radius_y = h * 0.55;
    Bytes blob = {width, height, 1, 8};
    uint32_t noise = sequence * 2654435761u + 0x9E3779B9u;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double dx0 = x - core_x, dy0 = y - core_y;
            const double dx = dx0 * cos(turn) - dy0 * sin(turn);
            const double dy = dx0 * sin(turn) + dy0 * cos(turn);
            // Rings near the core, arches farther out, bent by a slow wave.
            const double ring = sqrt(dx * dx + 0.55 * dy * dy);
            const double arch = fabs(dy + 0.012 * dx * dx - 0.25 * dx);
            const double blend = exp(-(dx * dx + dy * dy) / (0.09 * w * h));
            const double distance = blend * ring + (1.0 - blend) * arch;
            const double wave = 1.3 * sin(0.09 * x + 0.05 * y + 0.3 * t) * sin(0.06 * y - 0.04 * x);
            const double valley = 0.5 + 0.5 * cos(2.0 * M_PI * distance / ridge_period + wave);
            const double ex = (x - contact_x) / radius_x, ey = (y - contact_y) / radius_y;
            const double contact = 1.0 - smoothstep(0.80, 1.05, sqrt(ex * ex + ey * ey));
            const double ridge_value = 70.0 + 150.0 * (1.0 - pressure * (1.0 - valley));
            noise = noise * 1664525u + 1013904223u;
            const double value = 232.0 * (1.0 - contact) + ridge_value * contact +
                                 10.0 * (static_cast<double>(noise >> 8) / (1u << 23) - 1.0);
            blob.push_back(static_cast<uint8_t>(std::min(255.0, std::max(0.0, value + 0.5))));
        }
    }
    for (size_t i = 0; i + 1 < dead.size(); i += 2) blob[4 + dead[i + 1] * width + dead[i]] = 0;
    return blob;
}

}  // namespace zvt_simulator
