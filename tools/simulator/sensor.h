// What the simulated sensor is and what the daemon remembers between clients.
#ifndef ZVT_SIMULATOR_SENSOR_H
#define ZVT_SIMULATOR_SENSOR_H

#include <stdint.h>

#include <vector>

#include "images.h"
#include "zvte.h"

namespace zvt_simulator {

struct Sensor {
    uint8_t width;
    uint8_t height;
    std::vector<DeadPixel> dead_pixels;
    zvte_sensor_info info;
};

Sensor make_sensor(uint8_t width, uint8_t height);

// Kept across clients, as a daemon keeps its settings.
struct DaemonState {
    zvte_navigation_config navigation;
    uint64_t verifications = 0;
};

DaemonState initial_state();

}  // namespace zvt_simulator

#endif  // ZVT_SIMULATOR_SENSOR_H
