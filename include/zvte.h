/*
 * HAL client: one connection to the sensor's HAL daemon.
 *
 * The command channel carries one exchange at a time: a 32-bit command word, its payload, the
 * daemon's reply items and a 32-bit response code. The event channel, passed by the daemon as a
 * descriptor when it accepts the connection, carries events: a 32-bit event word and its payload.
 * Every integer travels in host byte order. Functions return a status: 0, -EIO (no connection,
 * failure or unknown response, or a command channel out of step), -EOPNOTSUPP (command not
 * supported), or what the socket transport returned (1 when the daemon closed the channel, 16,
 * -EINTR when cancelled, -EPIPE when the daemon has gone, another -errno).
 *
 * Commands may come from several threads: each runs its whole exchange under its connection's
 * lock. A command that ends after its frame but anywhere before the end of its reply leaves the
 * rest of that reply owed (after a count word not yet read: the word, the identifiers it counts
 * and the response code), and the next command reads and drops it before it writes; a frame cut
 * short leaves the command channel out of step, and every later command fails with -EIO until
 * zvte_close().
 * Messages go to the Android log at error priority with the tag "zvte_socket".
 */
#ifndef ZVTE_H
#define ZVTE_H

#include <stddef.h>
#include <stdint.h>

#include "zvte_socket.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Command numbers on the command channel. 1 and 5 are unused. */
enum zvte_command {
    ZVTE_CMD_VERIFY_USER = 2,
    ZVTE_CMD_AUTHENTICATOR_CANCEL = 3,
    ZVTE_CMD_IS_USER_ID_VALID = 4,
    ZVTE_CMD_CAPTURE = 6,
    ZVTE_CMD_SENSOR_TEST_CANCEL = 7,
    ZVTE_CMD_SELFTEST = 8,
    ZVTE_CMD_CHECKERBOARDTEST = 9,
    ZVTE_CMD_IMAGEQUALITYTEST = 10,
    ZVTE_CMD_IMAGECAPACITANCETEST = 11,
    ZVTE_CMD_START_IMAGESUBSCRIPTION = 12,
    ZVTE_CMD_STOP_IMAGESUBSCRIPTION = 13,
    ZVTE_CMD_GET_SENSOR_DIMENSIONS = 14,
    ZVTE_CMD_LEGACY_DB_PRE_UPGRADE = 15,
    ZVTE_CMD_LEGACY_DB_UPGRADE = 16,
    ZVTE_CMD_SET_NAVIGATION_ENABLED = 17,
    ZVTE_CMD_CONFIG_NAVIGATION = 18,
    ZVTE_CMD_GET_NAVIGATION_CONFIG = 19,
    ZVTE_CMD_START_IMAGEINJECTION = 20,
    ZVTE_CMD_STOP_IMAGEINJECTION = 21,
    ZVTE_CMD_RESETPIXELTEST = 22,
    ZVTE_CMD_AFDCALIBRATIONTEST = 23,
    ZVTE_CMD_AFDCALIBRATIONRUBBERSTAMPTEST = 24,
    ZVTE_CMD_AFDRUBBERSTAMPTEST = 25,
    ZVTE_CMD_GET_SENSOR_INFO = 26,
};

/* Response codes that end every command. */
#define ZVTE_RESPONSE_OK 0x00C03D06
#define ZVTE_RESPONSE_FAILURE 0x00C03D07
#define ZVTE_RESPONSE_NOT_SUPPORTED 0x00C03D08

/* Event words on the event channel. */
enum zvte_event {
    ZVTE_CB_AUTHENTICATED = 3,
    ZVTE_CB_AUTHENTICATED_INFO = 4,
    ZVTE_CB_IS_USER_ID_VALID = 5,
    ZVTE_CB_SELFTESTRESULT = 6,
    ZVTE_CB_CHECKERBOARDTESTRESULT = 7,
    ZVTE_CB_IMAGEQUALITYTESTRESULT = 8,
    ZVTE_CB_IMAGECAPACITANCETESTRESULT = 9,
    ZVTE_CB_IMAGESUBSCRIPTIONRESULT = 10,
    ZVTE_CB_GETSENSORDIMENSIONSRESULT = 11,
    ZVTE_CB_INJECTIMAGE = 12,
    ZVTE_CB_RESETPIXELRESULT = 13,
    ZVTE_CB_AFDCALIBRATIONRESULT = 14,
    ZVTE_CB_AFDCALIBRATIONRUBBERSTAMPRESULT = 15,
    ZVTE_CB_AFDRUBBERSTAMPRESULT = 16,
};

/* The connection handle: allocated by zvte_connect(), freed by zvte_close(). */
typedef struct zvte_connection {
    zvte_socket_t *command_endpoint;
    zvte_socket_t *event_endpoint;
} zvte_connection;

/* Navigation parameters, sent (command 18) and received (command 19) whole: 72 bytes. */
typedef struct zvte_navigation_config {
    uint32_t switch_xy;
    uint32_t flip_x;
    uint32_t flip_y;
    int32_t direction_threshold_x;
    int32_t direction_threshold_y;
    int32_t single_click_time_min;
    int32_t single_click_time_max;
    int32_t hold_click_time_min;
    int32_t img_min_move_up;
    int32_t img_min_move_down;
    int32_t img_min_move_left;
    int32_t img_min_move_right;
    int32_t subarea_min_move_up;
    int32_t subarea_min_move_down;
    int32_t subarea_min_move_left;
    int32_t subarea_min_move_right;
    uint32_t disable_x; /* 1 when navigation along x is off */
    uint32_t disable_y; /* 1 when navigation along y is off */
} zvte_navigation_config;

/* Sensor identification, received whole (command 26): 56 bytes. Texts end with a NUL in the field. */
typedef struct zvte_sensor_info {
    uint16_t hardware_id;
    char lot_id[7];
    uint8_t wafer_id;
    uint8_t wafer_position_x;
    uint8_t wafer_position_y;
    char production_timestamp[12];
    uint16_t companion_chip_hardware_id;
    char companion_chip_lot_id[8];
    uint8_t vendor_data[20];
    uint8_t vendor_data_size; /* valid bytes in vendor_data, 0 to 20 */
    uint8_t reserved;
} zvte_sensor_info;

/* Connects to the daemon's socket at path and receives the event channel from it, waiting at
 * most 3 s for it. Returns a new handle owned by the caller, or NULL with nothing left open.
 * The daemon must be trusted: the process listening at path and the one at the other end of the
 * passed event channel (SO_PEERCRED) must each run as root, as this process's own user, or as
 * the user the build names (ZVT_TRUSTED_DAEMON_UID), and the passed descriptor must be a
 * connected Unix-domain stream socket. Otherwise it returns NULL with errno EPERM (a peer's uid)
 * or EPROTOTYPE (another kind of descriptor), having logged the refusal in one line. */
ZVTE_EXPORT zvte_connection *zvte_connect(const char *path);

/* Closes both channels and frees the handle. NULL does nothing. Sends nothing. */
ZVTE_EXPORT void zvte_close(zvte_connection *connection);

/* Ends the current or next wait on the event channel, then on the command channel.
 * Safe from any thread; takes no lock. Returns 0, or -EIO for NULL. */
ZVTE_EXPORT int zvte_cancel(zvte_connection *connection);

/* Commands without arguments: write the command word, read the response code. */
ZVTE_EXPORT int zvte_send_authenticator_cancel(zvte_connection *connection);
ZVTE_EXPORT int zvte_send_sensor_test_cancel(zvte_connection *connection);
ZVTE_EXPORT int zvte_send_selftest(zvte_connection *connection);
ZVTE_EXPORT int zvte_send_checkerboardtest(zvte_connection *connection);
ZVTE_EXPORT int zvte_send_imagequalitytest(zvte_connection *connection);
ZVTE_EXPORT int zvte_send_imagecapacitancetest(zvte_connection *connection);
ZVTE_EXPORT int zvte_send_start_imagesubscription(zvte_connection *connection);
ZVTE_EXPORT int zvte_send_stop_imagesubscription(zvte_connection *connection);
ZVTE_EXPORT int zvte_send_get_sensor_dimensions(zvte_connection *connection);
ZVTE_EXPORT int zvte_send_start_imageinjection(zvte_connection *connection);
ZVTE_EXPORT int zvte_send_stop_imageinjection(zvte_connection *connection);
ZVTE_EXPORT int zvte_send_resetpixeltest(zvte_connection *connection);
ZVTE_EXPORT int zvte_send_afdcalibrationtest(zvte_connection *connection);
ZVTE_EXPORT int zvte_send_afdcalibrationrubberstamptest(zvte_connection *connection);
ZVTE_EXPORT int zvte_send_afdrubberstamptest(zvte_connection *connection);

/* Command 2: sends the byte block and exactly string_length bytes of string (no NUL added). */
ZVTE_EXPORT int zvte_send_verify_user(zvte_connection *connection, const uint8_t *data,
                                      uint32_t data_length, const char *string,
                                      uint32_t string_length);

/* Command 4: sends the user identifier as a byte block. */
ZVTE_EXPORT int zvte_send_is_user_id_valid(zvte_connection *connection, const uint8_t *user_id,
                                           uint32_t user_id_length);

/* Command 6: sends the flag word (bit 0: first flag, bit 1: second); only bit 0 of each is used. */
ZVTE_EXPORT int zvte_send_capture(zvte_connection *connection, int first, int second);

/* Command 17: sends 1 when bit 0 of enabled is set, else 0. */
ZVTE_EXPORT int zvte_send_set_navigation_enabled(zvte_connection *connection, int enabled);

/* Command 18: sends the 72-byte record as it stands in memory. */
ZVTE_EXPORT int zvte_send_config_navigation(zvte_connection *connection,
                                            const zvte_navigation_config *config);

/* Command 19: reads the 72-byte record into config, then the response code. config holds what
 * arrived whatever the status; use it only when the status is 0. */
ZVTE_EXPORT int zvte_get_navigation_config(zvte_connection *connection,
                                           zvte_navigation_config *config);

/* Command 26: reads the 56-byte record into info, then the response code (as above). */
ZVTE_EXPORT int zvte_get_sensor_info(zvte_connection *connection, zvte_sensor_info *info);

/* Command 15: returns the daemon's 64-bit value on ZVTE_RESPONSE_OK. Every other outcome is folded
 * into the result: -EIO for NULL and on a channel out of step, 0 for a failed catch-up, write or
 * value read and for any other response code (nothing logged), the read status (1, 16, -EINTR,
 * ...) when the response code cannot be read. */
ZVTE_EXPORT int64_t zvte_legacy_db_pre_upgrade(zvte_connection *connection);

/* Command 16: sends the byte block, the integer and string with its NUL; receives up to
 * *size_finger_ids identifiers into finger_ids and stores their count in *size_finger_ids.
 * More identifiers than the capacity: -EOVERFLOW; the identifiers and the response code are read
 * and dropped, finger_ids and *size_finger_ids are left untouched. A cancel during that drop
 * gives -EINTR, and what is left stays owed: the next command drops it first. */
ZVTE_EXPORT int zvte_legacy_db_upgrade(zvte_connection *connection, const uint8_t *data,
                                       uint32_t data_length, int32_t value, const char *string,
                                       uint32_t *finger_ids, uint32_t *size_finger_ids);

/* Event channel: waits for and reads the next 32-bit event word. */
ZVTE_EXPORT int zvte_wait_event(zvte_connection *connection, int32_t *event);

/* Event channel: reads exactly length bytes of the current event's payload. */
ZVTE_EXPORT int zvte_get_msg(zvte_connection *connection, void *dst, uint32_t length);

/* Event channel: reads one length-prefixed byte buffer (see zvte_socket_get_byte_buffer_msg).
 * -EMSGSIZE for a block longer than the library's bound: the event channel is out of step, and
 * the connection should be closed. */
ZVTE_EXPORT int zvte_get_byte_buffer_msg(zvte_connection *connection, uint8_t **buffer,
                                         uint32_t *length);

/* Event channel: answers an injection request with one length-prefixed byte buffer. */
ZVTE_EXPORT int zvte_send_inject_image(zvte_connection *connection, const uint8_t *image,
                                       uint32_t length);

#ifdef __cplusplus
}
#endif

ZVTE_STATIC_ASSERT(sizeof(zvte_connection) == 2 * sizeof(void *), "two endpoint pointers");
ZVTE_STATIC_ASSERT(offsetof(zvte_connection, command_endpoint) == 0, "command_endpoint first");
ZVTE_STATIC_ASSERT(offsetof(zvte_connection, event_endpoint) == sizeof(void *),
                   "event_endpoint second");

ZVTE_STATIC_ASSERT(sizeof(zvte_navigation_config) == 72, "navigation record is 72 bytes");
ZVTE_STATIC_ASSERT(offsetof(zvte_navigation_config, switch_xy) == 0, "switch_xy");
ZVTE_STATIC_ASSERT(offsetof(zvte_navigation_config, flip_x) == 4, "flip_x");
ZVTE_STATIC_ASSERT(offsetof(zvte_navigation_config, flip_y) == 8, "flip_y");
ZVTE_STATIC_ASSERT(offsetof(zvte_navigation_config, direction_threshold_x) == 12, "dir x");
ZVTE_STATIC_ASSERT(offsetof(zvte_navigation_config, direction_threshold_y) == 16, "dir y");
ZVTE_STATIC_ASSERT(offsetof(zvte_navigation_config, single_click_time_min) == 20, "click min");
ZVTE_STATIC_ASSERT(offsetof(zvte_navigation_config, single_click_time_max) == 24, "click max");
ZVTE_STATIC_ASSERT(offsetof(zvte_navigation_config, hold_click_time_min) == 28, "hold min");
ZVTE_STATIC_ASSERT(offsetof(zvte_navigation_config, img_min_move_up) == 32, "img up");
ZVTE_STATIC_ASSERT(offsetof(zvte_navigation_config, img_min_move_down) == 36, "img down");
ZVTE_STATIC_ASSERT(offsetof(zvte_navigation_config, img_min_move_left) == 40, "img left");
ZVTE_STATIC_ASSERT(offsetof(zvte_navigation_config, img_min_move_right) == 44, "img right");
ZVTE_STATIC_ASSERT(offsetof(zvte_navigation_config, subarea_min_move_up) == 48, "sub up");
ZVTE_STATIC_ASSERT(offsetof(zvte_navigation_config, subarea_min_move_down) == 52, "sub down");
ZVTE_STATIC_ASSERT(offsetof(zvte_navigation_config, subarea_min_move_left) == 56, "sub left");
ZVTE_STATIC_ASSERT(offsetof(zvte_navigation_config, subarea_min_move_right) == 60, "sub right");
ZVTE_STATIC_ASSERT(offsetof(zvte_navigation_config, disable_x) == 64, "disable_x");
ZVTE_STATIC_ASSERT(offsetof(zvte_navigation_config, disable_y) == 68, "disable_y");

ZVTE_STATIC_ASSERT(sizeof(zvte_sensor_info) == 56, "sensor record is 56 bytes");
ZVTE_STATIC_ASSERT(offsetof(zvte_sensor_info, hardware_id) == 0, "hardware_id");
ZVTE_STATIC_ASSERT(offsetof(zvte_sensor_info, lot_id) == 2, "lot_id");
ZVTE_STATIC_ASSERT(offsetof(zvte_sensor_info, wafer_id) == 9, "wafer_id");
ZVTE_STATIC_ASSERT(offsetof(zvte_sensor_info, wafer_position_x) == 10, "wafer_position_x");
ZVTE_STATIC_ASSERT(offsetof(zvte_sensor_info, wafer_position_y) == 11, "wafer_position_y");
ZVTE_STATIC_ASSERT(offsetof(zvte_sensor_info, production_timestamp) == 12, "timestamp");
ZVTE_STATIC_ASSERT(offsetof(zvte_sensor_info, companion_chip_hardware_id) == 24, "cc hw id");
ZVTE_STATIC_ASSERT(offsetof(zvte_sensor_info, companion_chip_lot_id) == 26, "cc lot id");
ZVTE_STATIC_ASSERT(offsetof(zvte_sensor_info, vendor_data) == 34, "vendor_data");
ZVTE_STATIC_ASSERT(offsetof(zvte_sensor_info, vendor_data_size) == 54, "vendor_data_size");
ZVTE_STATIC_ASSERT(offsetof(zvte_sensor_info, reserved) == 55, "reserved");

#endif /* ZVTE_H */
