/*
 * Builds the two values that main creates once and shares with every session. make_sensor gives a
 * fixed identity whose size and dead pixels follow the options; initial_state gives the navigation
 * settings in force until a client changes them.
 */
#include "sensor.h"

#include <string.h>

namespace zvt_simulator {

Sensor make_sensor(uint8_t width, uint8_t height) {
    Sensor sensor;
    sensor.width = width;
    sensor.height = height;
    sensor.dead_pixels = choose_dead_pixels(width, height);

    zvte_sensor_info &info = sensor.info;
    // Unset fields and the tails of the arrays stay zero, since sessions send this struct as a
    // reply.
    memset(&info, 0, sizeof(info));
    info.hardware_id = 0x0A57;
    // Seven bytes are the six characters and their terminating NUL; the other two strings are
    // copied with theirs too.
    memcpy(info.lot_id, "ZS4821", 7);
    info.wafer_id = 17;
    info.wafer_position_x = 12;
    info.wafer_position_y = 30;
    memcpy(info.production_timestamp, "20240611093", 12);
    info.companion_chip_hardware_id = 0x0102;
    memcpy(info.companion_chip_lot_id, "CC7316A", 8);
    static const uint8_t kVendorData[] = {0x5A, 0x56, 0x01, 0x03, 0x00, 0x2A};
    memcpy(info.vendor_data, kVendorData, sizeof(kVendorData));
    info.vendor_data_size = sizeof(kVendorData);
    return sensor;
}

DaemonState initial_state() {
    DaemonState state;
    // DaemonState gives these fields no initial values, so they are assigned here.
    zvte_navigation_config &navigation = state.navigation;
    navigation.switch_xy = 0;
    navigation.flip_x = 0;
    navigation.flip_y = 1;
    navigation.direction_threshold_x = 20;
    navigation.direction_threshold_y = 24;
    navigation.single_click_time_min = 30;
    navigation.single_click_time_max = 300;
    navigation.hold_click_time_min = 600;
    navigation.img_min_move_up = 8;
    navigation.img_min_move_down = 8;
    navigation.img_min_move_left = 6;
    navigation.img_min_move_right = 6;
    navigation.subarea_min_move_up = 3;
    navigation.subarea_min_move_down = 3;
    navigation.subarea_min_move_left = 2;
    navigation.subarea_min_move_right = 2;
    navigation.disable_x = 0;
    navigation.disable_y = 0;
    return state;
}

}  // namespace zvt_simulator
