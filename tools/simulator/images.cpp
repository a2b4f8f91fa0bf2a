// Synthetic sensor images: fingerprint-like frames, their dead pixels and the two byte layouts
// in which subscription events carry them.
#include <math.h>

#include <algorithm>

#include "simulator.h"

namespace zvt_simulator {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A small deterministic generator, so that every run and every platform renders the same noise.
class Noise {
public:
    explicit Noise(uint32_t seed) : state_(seed * 2654435761u + 0x9E3779B9u) {}
    // Uniform in [-1, 1].
    double next() {
        state_ = state_ * 1664525u + 1013904223u;
        return static_cast<double>(state_ >> 8) / static_cast<double>(1u << 23) - 1.0;
    }

private:
    uint32_t state_;
};

double smoothstep(double edge0, double edge1, double x) {
    const double t = std::min(1.0, std::max(0.0, (x - edge0) / (edge1 - edge0)));
    return t * t * (3.0 - 2.0 * t);
}

}  // namespace

std::vector<DeadPixel> choose_dead_pixels(uint8_t width, uint8_t height) {
    // Six positions spread over the sensor in fractions of its size, kept apart from the edges.
    static const double kSpots[][2] = {{0.21, 0.17}, {0.73, 0.29}, {0.42, 0.53},
                                       {0.86, 0.66}, {0.12, 0.81}, {0.58, 0.92}};
    std::vector<DeadPixel> dead;
    const size_t wanted = std::min<size_t>(6, static_cast<size_t>(width) * height / 64);
    for (size_t i = 0; i < wanted; ++i) {
        const auto x = static_cast<uint8_t>(kSpots[i][0] * (width - 1) + 0.5);
        const auto y = static_cast<uint8_t>(kSpots[i][1] * (height - 1) + 0.5);
        dead.push_back({x, y});
    }
    return dead;
}

Bytes render_frame(uint8_t width, uint8_t height, uint32_t sequence,
                   const std::vector<DeadPixel> &dead) {
    const double w = width;
    const double h = height;
    const double t = sequence;
    // The core of the pattern wanders slowly; the finger presses and relaxes.
    const double core_x = w * (0.50 + 0.07 * sin(0.35 * t));
    const double core_y = h * (0.46 + 0.05 * cos(0.27 * t));
    const double turn = 0.08 * sin(0.21 * t);
    const double pressure = 0.80 + 0.15 * sin(0.5 * t + 1.0);
    const double ridge_period = std::max(4.0, std::min(w, h) / 17.0);
    // The contact area: an ellipse a little smaller than the sensor, following the core.
    const double contact_x = w * 0.5 + 0.4 * (core_x - w * 0.5);
    const double contact_y = h * 0.5 + 0.4 * (core_y - h * 0.5);
    const double radius_x = w * 0.47;
    const double radius_y = h * 0.55;

    Noise noise(sequence);
    Bytes frame(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double dx0 = x - core_x;
            const double dy0 = y - core_y;
            const double dx = dx0 * cos(turn) - dy0 * sin(turn);
            const double dy = dx0 * sin(turn) + dy0 * cos(turn);
            // Near the core the ridges circle it; farther out they flatten into arches, and a
            // slow wave bends them so that no two regions look alike.
            const double ring = sqrt(dx * dx + 0.55 * dy * dy);
            const double arch = fabs(dy + 0.012 * dx * dx - 0.25 * dx);
            const double blend = exp(-(dx * dx + dy * dy) / (0.09 * w * h));
            const double distance = blend * ring + (1.0 - blend) * arch;
            const double wave = 1.3 * sin(0.09 * x + 0.05 * y + 0.3 * t) * sin(0.06 * y - 0.04 * x);
            const double phase = 2.0 * kPi * distance / ridge_period + wave;
            const double valley = 0.5 + 0.5 * cos(phase);  // 1 between ridges, 0 on a ridge

            const double ex = (x - contact_x) / radius_x;
            const double ey = (y - contact_y) / radius_y;
            const double contact = 1.0 - smoothstep(0.80, 1.05, sqrt(ex * ex + ey * ey));

            const double ridge_value = 70.0 + 150.0 * (1.0 - pressure * (1.0 - valley));
            const double value =
                232.0 * (1.0 - contact) + ridge_value * contact + 10.0 * noise.next();
            frame[static_cast<size_t>(y) * width + x] =
                static_cast<uint8_t>(std::min(255.0, std::max(0.0, value + 0.5)));
        }
    }
    for (const DeadPixel &pixel : dead) {
        frame[static_cast<size_t>(pixel.y) * width + pixel.x] = 0 /* dead pixels read as black */;
    }
    return frame;
}

Bytes images_blob(uint8_t width, uint8_t height, const Bytes &frame) {
    Bytes blob = {width, height, 1, 8};
    blob.insert(blob.end(), frame.begin(), frame.end());
    return blob;
}

Bytes dead_pixel_byte_list(const std::vector<DeadPixel> &dead) {
    Bytes list;
    for (const DeadPixel &pixel : dead) {
        list.push_back(pixel.x);
        list.push_back(pixel.y);
    }
    return list;
}

}  // namespace zvt_simulator
