// The wire protocol between the library and the HAL daemon, stated once: every command (its word,
// names, frame items and reply items), every event (its word, name, payload items and the Java
// callback it becomes), the fields of the two records, and the capacities. Data only: no I/O,
// nothing exported, never installed. The HAL client, the Java bridge and every tool read their
// frames, replies, events and record fields from here.
#ifndef ZVT_PROTOCOL_H
#define ZVT_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#include "zvte.h"

namespace zvt_protocol {

// ---- Items ----

// One item of a frame on either channel, in the order it travels. Every integer is in host byte
// order at its width, with nothing between items.
enum class Kind : uint8_t {
    kByte,     // 1-byte integer
    kWord,     // 32-bit integer
    kLong,     // 64-bit integer
    kRecord,   // a fixed record (Item::record)
    kBlock,    // a 32-bit length, then that many bytes
    kText,     // a block holding a text and its terminating NUL
    kCount,    // a 32-bit count n of the kCounted item that follows
    kCounted,  // n 32-bit words
    kAnswer,   // the library's answer to an event: one block, library to daemon
};

// How a value reads to a person: the tools print and parse it so.
enum class Show : uint8_t {
    kUnsigned,   // a number
    kSigned,     // a number, sign-extended from its width
    kHex,        // hexadecimal: a 64-bit value as 0x and 16 digits, a block as its bytes
    kByteCount,  // a block shown by its length
};

struct Record;

struct Item {
    Kind kind;
    const char *name;   // "user id": as a person reads it
    const char *field;  // "user_id": the key in machine-readable output
    Show show;
    const Record *record;  // kRecord only
};

// A list of items; count 0 for none.
struct Items {
    const Item *items;
    uint32_t count;
    constexpr const Item &operator[](uint32_t i) const { return items[i]; }
    constexpr const Item *begin() const { return items; }
    constexpr const Item *end() const { return items + count; }
};

template <size_t N>
constexpr Items items_of(const Item (&items)[N]) {
    return Items{items, static_cast<uint32_t>(N)};
}
constexpr Items kNoItems = {nullptr, 0};

// ---- Records ----

// What a record field holds.
enum class FieldKind : uint8_t {
    kFlag,          // a 32-bit word: 1 true, 0 false; any non-zero word reads as true
    kInvertedFlag,  // a 32-bit word: 1 false, 0 true; any non-zero word reads as false
    kInteger,       // a signed 32-bit integer
    kUnsigned,      // an unsigned integer of the field's width
    kText,          // a byte string that ends with a NUL within the field
    kBytes,         // bytes, of which the kSize field after it counts the valid ones
    kSize,          // the count of valid bytes of the kBytes field before it
};

struct Field {
    const char *name;  // the record member's name, also the tools' key
    uint32_t offset;
    uint32_t width;
    FieldKind kind;
    const char *java;  // the Java field it becomes, or nullptr
};

struct Record {
    const char *name;        // "navigation record"
    uint32_t size;
    const Field *fields;     // in offset order, tiling the record
    uint32_t field_count;
    const char *java_class;  // the Java class a record becomes
    // The Java class's fields in the order the bridge visits them: indices into fields.
    const uint8_t *java_order;
    uint32_t java_count;
};

#define ZVT_FIELD(record, member, kind, java) \
    {#member, offsetof(record, member), sizeof(record::member), FieldKind::kind, java}

inline constexpr Field kNavigationFields[] = {
    ZVT_FIELD(zvte_navigation_config, switch_xy, kFlag, "mSwitchXY"),
    ZVT_FIELD(zvte_navigation_config, flip_x, kFlag, "mFlipX"),
    ZVT_FIELD(zvte_navigation_config, flip_y, kFlag, "mFlipY"),
    ZVT_FIELD(zvte_navigation_config, direction_threshold_x, kInteger, "mDirectionThresholdX"),
    ZVT_FIELD(zvte_navigation_config, direction_threshold_y, kInteger, "mDirectionThresholdY"),
    ZVT_FIELD(zvte_navigation_config, single_click_time_min, kInteger, "mSingleClickTimeMin"),
    ZVT_FIELD(zvte_navigation_config, single_click_time_max, kInteger, "mSingleClickTimeMax"),
    ZVT_FIELD(zvte_navigation_config, hold_click_time_min, kInteger, "mHoldClickTimeMin"),
    ZVT_FIELD(zvte_navigation_config, img_min_move_up, kInteger, "mImgMinMoveUp"),
    ZVT_FIELD(zvte_navigation_config, img_min_move_down, kInteger, "mImgMinMoveDown"),
    ZVT_FIELD(zvte_navigation_config, img_min_move_left, kInteger, "mImgMinMoveLeft"),
    ZVT_FIELD(zvte_navigation_config, img_min_move_right, kInteger, "mImgMinMoveRight"),
    ZVT_FIELD(zvte_navigation_config, subarea_min_move_up, kInteger, "mSubareaMinMoveUp"),
    ZVT_FIELD(zvte_navigation_config, subarea_min_move_down, kInteger, "mSubareaMinMoveDown"),
    ZVT_FIELD(zvte_navigation_config, subarea_min_move_left, kInteger, "mSubareaMinMoveLeft"),
    ZVT_FIELD(zvte_navigation_config, subarea_min_move_right, kInteger, "mSubareaMinMoveRight"),
    ZVT_FIELD(zvte_navigation_config, disable_x, kInvertedFlag, "mEnableX"),
    ZVT_FIELD(zvte_navigation_config, disable_y, kInvertedFlag, "mEnableY"),
};
// The enable flags come fourth and fifth, the click times before the direction thresholds.
inline constexpr uint8_t kNavigationJavaOrder[] = {0, 1,  2,  16, 17, 5,  6,  7,  3,
                                                   4, 8,  9,  10, 11, 12, 13, 14, 15};

inline constexpr Field kSensorFields[] = {
    ZVT_FIELD(zvte_sensor_info, hardware_id, kUnsigned, "mHardwareId"),
    ZVT_FIELD(zvte_sensor_info, lot_id, kText, "mLotId"),
    ZVT_FIELD(zvte_sensor_info, wafer_id, kUnsigned, "mWaferId"),
    ZVT_FIELD(zvte_sensor_info, wafer_position_x, kUnsigned, "mWaferPositionX"),
    ZVT_FIELD(zvte_sensor_info, wafer_position_y, kUnsigned, "mWaferPositionY"),
    ZVT_FIELD(zvte_sensor_info, production_timestamp, kText, "mProductionTimestamp"),
    ZVT_FIELD(zvte_sensor_info, companion_chip_hardware_id, kUnsigned, "mCompanionChipHardwareId"),
    ZVT_FIELD(zvte_sensor_info, companion_chip_lot_id, kText, "mCompanionChipLotId"),
    ZVT_FIELD(zvte_sensor_info, vendor_data, kBytes, "mVendorData"),
    ZVT_FIELD(zvte_sensor_info, vendor_data_size, kSize, nullptr),
    ZVT_FIELD(zvte_sensor_info, reserved, kUnsigned, nullptr),
};
// The vendor data comes before the companion chip's fields.
inline constexpr uint8_t kSensorJavaOrder[] = {0, 1, 2, 3, 4, 5, 8, 6, 7};

#undef ZVT_FIELD

template <size_t NF, size_t NJ>
constexpr Record record_of(const char *name, uint32_t size, const Field (&fields)[NF],
                           const char *java_class, const uint8_t (&java_order)[NJ]) {
    return Record{name,       size,           fields, static_cast<uint32_t>(NF),
                  java_class, java_order,     static_cast<uint32_t>(NJ)};
}

inline constexpr Record kNavigationRecord =
    record_of("navigation record", sizeof(zvte_navigation_config), kNavigationFields,
              "com/zentrovia/service/NavigationConfig", kNavigationJavaOrder);
inline constexpr Record kSensorRecord =
    record_of("sensor record", sizeof(zvte_sensor_info), kSensorFields,
              "com/zentrovia/service/SensorInfo", kSensorJavaOrder);

// ---- Capacities ----

// The room for finger identifiers that the Java service gives the legacy upgrade.
constexpr uint32_t kFingerIdCapacity = 5;
// The most items any command or event carries.
constexpr uint32_t kMaxItems = 4;
// The largest block the protocol carries: one image of the largest sensor (dimensions are one
// byte each), 255 x 255 pixels at 16 bits.
constexpr uint32_t kLargestImageBytes = 255u * 255u * 2u;

// ---- Commands ----

struct Command {
    uint32_t word;
    const char *constant;  // "ZVTE_CMD_GET_SENSOR_INFO"
    const char *function;  // the library's function that sends it, "zvte_get_sensor_info"
    const char *name;      // the tools' name, "get-sensor-info"
    const char *alias;     // zvtctl's subcommand for it, "sensor-info"; nullptr: none
    const char *summary;   // one line of help, within 56 columns
    uint32_t event;        // the event that reports its result, or 0
    Items payload;         // after the command word, library to daemon
    Items reply;           // before the response code, daemon to library
    bool optional;         // a daemon may answer NOT_SUPPORTED
};

// The response code, which ends every reply.
inline constexpr Item kResponseCode = {Kind::kWord, "response code", "response", Show::kHex,
                                       nullptr};

namespace items {
inline constexpr Item kVerifyPayload[] = {
    {Kind::kBlock, "user id", "user_id", Show::kHex, nullptr},
    {Kind::kBlock, "label", "label", Show::kHex, nullptr}};
inline constexpr Item kUserIdPayload[] = {
    {Kind::kBlock, "user id", "user_id", Show::kHex, nullptr}};
inline constexpr Item kCapturePayload[] = {
    {Kind::kWord, "flags", "flags", Show::kUnsigned, nullptr}};
inline constexpr Item kEnablePayload[] = {
    {Kind::kWord, "enabled", "enabled", Show::kUnsigned, nullptr}};
inline constexpr Item kNavigation[] = {
    {Kind::kRecord, "navigation record", "navigation", Show::kHex, &kNavigationRecord}};
inline constexpr Item kSensor[] = {
    {Kind::kRecord, "sensor record", "sensor", Show::kHex, &kSensorRecord}};
inline constexpr Item kPreUpgradeReply[] = {
    {Kind::kLong, "pre-upgrade value", "value", Show::kUnsigned, nullptr}};
inline constexpr Item kUpgradePayload[] = {
    {Kind::kBlock, "data", "data", Show::kHex, nullptr},
    {Kind::kWord, "value", "value", Show::kSigned, nullptr},
    {Kind::kText, "path", "path", Show::kHex, nullptr}};
inline constexpr Item kUpgradeReply[] = {
    {Kind::kCount, "finger id count", "count", Show::kUnsigned, nullptr},
    {Kind::kCounted, "finger ids", "finger_ids", Show::kUnsigned, nullptr}};
}  // namespace items

// The commands without payload or reply items: (word, the library's function, the tools' name,
// zvtctl's subcommand or nullptr, summary, the event that reports the result or 0, optional).
// The HAL client defines each one's exported function from this list.
#define ZVT_PLAIN_COMMANDS(X)                                                                    \
    X(ZVTE_CMD_AUTHENTICATOR_CANCEL, zvte_send_authenticator_cancel, "authenticator-cancel",      \
      "authenticator-cancel", "cancel a verification", 0, false)                                 \
    X(ZVTE_CMD_SENSOR_TEST_CANCEL, zvte_send_sensor_test_cancel, "sensor-test-cancel",            \
      "sensor-test-cancel", "cancel a running sensor test", 0, false)                            \
    X(ZVTE_CMD_SELFTEST, zvte_send_selftest, "selftest", "selftest",                              \
      "run the self-test; prints its result event", ZVTE_CB_SELFTESTRESULT, false)               \
    X(ZVTE_CMD_CHECKERBOARDTEST, zvte_send_checkerboardtest, "checkerboardtest",                  \
      "checkerboardtest", "run the checkerboard test", ZVTE_CB_CHECKERBOARDTESTRESULT, true)     \
    X(ZVTE_CMD_IMAGEQUALITYTEST, zvte_send_imagequalitytest, "imagequalitytest",                  \
      "imagequalitytest", "run the image quality test", ZVTE_CB_IMAGEQUALITYTESTRESULT, true)    \
    X(ZVTE_CMD_IMAGECAPACITANCETEST, zvte_send_imagecapacitancetest, "imagecapacitancetest",      \
      "imagecapacitancetest", "run the image capacitance test",                                  \
      ZVTE_CB_IMAGECAPACITANCETESTRESULT, true)                                                  \
    X(ZVTE_CMD_START_IMAGESUBSCRIPTION, zvte_send_start_imagesubscription,                        \
      "start-imagesubscription", "subscribe", "write N subscription frames to DIR",              \
      ZVTE_CB_IMAGESUBSCRIPTIONRESULT, true)                                                     \
    X(ZVTE_CMD_STOP_IMAGESUBSCRIPTION, zvte_send_stop_imagesubscription,                          \
      "stop-imagesubscription", nullptr, "stop an image subscription", 0, true)                  \
    X(ZVTE_CMD_GET_SENSOR_DIMENSIONS, zvte_send_get_sensor_dimensions, "get-sensor-dimensions",   \
      "dimensions", "print the sensor dimensions event", ZVTE_CB_GETSENSORDIMENSIONSRESULT,       \
      false)                                                                                     \
    X(ZVTE_CMD_START_IMAGEINJECTION, zvte_send_start_imageinjection, "start-imageinjection",      \
      "inject", "answer an injection request with an image", ZVTE_CB_INJECTIMAGE, true)          \
    X(ZVTE_CMD_STOP_IMAGEINJECTION, zvte_send_stop_imageinjection, "stop-imageinjection",         \
      nullptr, "stop answering injection requests", 0, true)                                     \
    X(ZVTE_CMD_RESETPIXELTEST, zvte_send_resetpixeltest, "resetpixeltest", "resetpixeltest",      \
      "run the reset pixel test", ZVTE_CB_RESETPIXELRESULT, true)                                \
    X(ZVTE_CMD_AFDCALIBRATIONTEST, zvte_send_afdcalibrationtest, "afdcalibrationtest",            \
      "afdcalibrationtest", "run the AFD calibration test", ZVTE_CB_AFDCALIBRATIONRESULT, true)  \
    X(ZVTE_CMD_AFDCALIBRATIONRUBBERSTAMPTEST, zvte_send_afdcalibrationrubberstamptest,            \
      "afdcalibrationrubberstamptest", "afdcalibrationrubberstamptest",                          \
      "run the AFD calibration rubber stamp test", ZVTE_CB_AFDCALIBRATIONRUBBERSTAMPRESULT, true) \
    X(ZVTE_CMD_AFDRUBBERSTAMPTEST, zvte_send_afdrubberstamptest, "afdrubberstamptest",            \
      "afdrubberstamptest", "run the AFD rubber stamp test", ZVTE_CB_AFDRUBBERSTAMPRESULT, true)

#define ZVT_COMMAND(word, function, name, alias, summary, event, payload, reply, optional) \
    {word, #word, #function, name, alias, summary, event, payload, reply, optional},
#define ZVT_PLAIN(word, function, name, alias, summary, event, optional) \
    ZVT_COMMAND(word, function, name, alias, summary, event, kNoItems, kNoItems, optional)

// Every command: those with items, then those without.
inline constexpr Command kCommands[] = {
    ZVT_COMMAND(ZVTE_CMD_VERIFY_USER, zvte_send_verify_user, "verify-user", "verify",
                "verify a user; prints the events up to the result", ZVTE_CB_AUTHENTICATED,
                items_of(items::kVerifyPayload), kNoItems, false)
    ZVT_COMMAND(ZVTE_CMD_IS_USER_ID_VALID, zvte_send_is_user_id_valid, "is-user-id-valid",
                "user-id-valid", "check a user identifier; prints the answer event",
                ZVTE_CB_IS_USER_ID_VALID, items_of(items::kUserIdPayload), kNoItems, false)
    ZVT_COMMAND(ZVTE_CMD_CAPTURE, zvte_send_capture, "capture", "capture",
                "capture an image with two flags (default 0 0)", 0,
                items_of(items::kCapturePayload), kNoItems, false)
    ZVT_COMMAND(ZVTE_CMD_LEGACY_DB_PRE_UPGRADE, zvte_legacy_db_pre_upgrade,
                "legacy-db-pre-upgrade", "legacy-pre-upgrade",
                "print the legacy database pre-upgrade value", 0, kNoItems,
                items_of(items::kPreUpgradeReply), true)
    ZVT_COMMAND(ZVTE_CMD_LEGACY_DB_UPGRADE, zvte_legacy_db_upgrade, "legacy-db-upgrade",
                "legacy-upgrade", "upgrade the legacy database; prints the finger ids", 0,
                items_of(items::kUpgradePayload), items_of(items::kUpgradeReply), true)
    ZVT_COMMAND(ZVTE_CMD_SET_NAVIGATION_ENABLED, zvte_send_set_navigation_enabled,
                "set-navigation-enabled", "nav-enable", "switch navigation on or off", 0,
                items_of(items::kEnablePayload), kNoItems, false)
    ZVT_COMMAND(ZVTE_CMD_CONFIG_NAVIGATION, zvte_send_config_navigation, "config-navigation",
                "nav-set", "change fields of the navigation configuration", 0,
                items_of(items::kNavigation), kNoItems, false)
    ZVT_COMMAND(ZVTE_CMD_GET_NAVIGATION_CONFIG, zvte_get_navigation_config,
                "get-navigation-config", "nav-get", "print the navigation configuration", 0,
                kNoItems, items_of(items::kNavigation), false)
    ZVT_COMMAND(ZVTE_CMD_GET_SENSOR_INFO, zvte_get_sensor_info, "get-sensor-info", "sensor-info",
                "print the sensor information record", 0, kNoItems, items_of(items::kSensor),
                false)
    ZVT_PLAIN_COMMANDS(ZVT_PLAIN)
};

#undef ZVT_PLAIN
#undef ZVT_COMMAND

// ---- Events ----

// What an event reports, and so how the Java bridge delivers it.
enum class Delivery : uint8_t {
    kAuthentication,      // the outcome of a verification
    kAuthenticationInfo,  // a step of a verification
    kValidity,            // whether a user identifier is valid
    kTestResult,          // a sensor test's qualifier and result words
    kImages,              // subscribed images and their dead pixels
    kDimensions,          // the sensor's width and height
    kInjection,           // a request for an image, answered by the library
};

struct Event {
    uint32_t word;
    const char *constant;  // "ZVTE_CB_SELFTESTRESULT", also the name logged on its arrival
    Items payload;         // after the event word, daemon to library; a kAnswer goes back
    Delivery delivery;
    const char *callback;   // the ZvtD method it calls
    const char *signature;  // that method's JNI signature
};

namespace items {
inline constexpr Item kAuthenticated[] = {
    {Kind::kWord, "result", "result", Show::kSigned, nullptr},
    {Kind::kLong, "finger", "finger_id", Show::kUnsigned, nullptr},
    {Kind::kLong, "secure id", "secure_id", Show::kHex, nullptr},
    {Kind::kBlock, "token", "token", Show::kHex, nullptr}};
inline constexpr Item kAuthenticationInfo[] = {
    {Kind::kWord, "info", "info", Show::kSigned, nullptr}};
inline constexpr Item kValidity[] = {{Kind::kByte, "valid", "valid", Show::kUnsigned, nullptr}};
inline constexpr Item kTestResult[] = {
    {Kind::kWord, "qualifier", "qualifier", Show::kUnsigned, nullptr},
    {Kind::kWord, "result", "result", Show::kUnsigned, nullptr}};
inline constexpr Item kImages[] = {
    {Kind::kWord, "image state", "image_state", Show::kSigned, nullptr},
    {Kind::kWord, "sequence number", "sequence", Show::kSigned, nullptr},
    {Kind::kBlock, "images", "images_blob_bytes", Show::kByteCount, nullptr},
    {Kind::kBlock, "dead pixels", "dead_pixel_byte_list", Show::kHex, nullptr}};
inline constexpr Item kDimensions[] = {
    {Kind::kByte, "width", "width", Show::kUnsigned, nullptr},
    {Kind::kByte, "height", "height", Show::kUnsigned, nullptr}};
inline constexpr Item kInjection[] = {{Kind::kAnswer, "image", "image", Show::kByteCount, nullptr}};
}  // namespace items

#define ZVT_EVENT(word, payload, delivery, callback, signature) \
    {word, #word, items_of(items::payload), Delivery::delivery, callback, signature}
#define ZVT_TEST_RESULT(word, callback) \
    ZVT_EVENT(word, kTestResult, kTestResult, callback, "(I)V")

// Every event, ordered by word, from ZVTE_CB_AUTHENTICATED (3) on.
inline constexpr Event kEvents[] = {
    ZVT_EVENT(ZVTE_CB_AUTHENTICATED, kAuthenticated, kAuthentication, "nativeAuthCallback",
              "(IJJ[B)V"),
    ZVT_EVENT(ZVTE_CB_AUTHENTICATED_INFO, kAuthenticationInfo, kAuthenticationInfo,
              "nativeAuthInfoCallback", "(I)V"),
    ZVT_EVENT(ZVTE_CB_IS_USER_ID_VALID, kValidity, kValidity, "nativeIsUserIDValidCallback",
              "(Z)V"),
    ZVT_TEST_RESULT(ZVTE_CB_SELFTESTRESULT, "nativeSelftestCallback"),
    ZVT_TEST_RESULT(ZVTE_CB_CHECKERBOARDTESTRESULT, "nativeCheckerboardtestCallback"),
    ZVT_TEST_RESULT(ZVTE_CB_IMAGEQUALITYTESTRESULT, "nativeImagequalitytestCallback"),
    ZVT_TEST_RESULT(ZVTE_CB_IMAGECAPACITANCETESTRESULT, "nativeImagecapacitancetestCallback"),
    ZVT_EVENT(ZVTE_CB_IMAGESUBSCRIPTIONRESULT, kImages, kImages,
              "nativeImageSubscriptionCallback", "([BII[B)V"),
    ZVT_EVENT(ZVTE_CB_GETSENSORDIMENSIONSRESULT, kDimensions, kDimensions,
              "nativeGetSensorDimensionsCallback", "(II)V"),
    ZVT_EVENT(ZVTE_CB_INJECTIMAGE, kInjection, kInjection, "nativeImageInjectRequest",
              "(III)[B"),
    ZVT_TEST_RESULT(ZVTE_CB_RESETPIXELRESULT, "nativeImageresetpixeltestCallback"),
    ZVT_TEST_RESULT(ZVTE_CB_AFDCALIBRATIONRESULT, "nativeAfdcalibrationtestCallback"),
    ZVT_TEST_RESULT(ZVTE_CB_AFDCALIBRATIONRUBBERSTAMPRESULT,
                    "nativeAfdcalibrationrubberstamptestCallback"),
    ZVT_TEST_RESULT(ZVTE_CB_AFDRUBBERSTAMPRESULT, "nativeAfdrubberstamptestCallback"),
};

#undef ZVT_TEST_RESULT
#undef ZVT_EVENT

constexpr uint32_t kCommandCount = sizeof(kCommands) / sizeof(kCommands[0]);
constexpr uint32_t kEventCount = sizeof(kEvents) / sizeof(kEvents[0]);
constexpr uint32_t kFirstEvent = ZVTE_CB_AUTHENTICATED;
constexpr uint32_t kLastEvent = ZVTE_CB_AFDRUBBERSTAMPRESULT;

// ---- Lookups ----

// The command of a word, or nullptr.
constexpr const Command *find_command(uint32_t word) {
    for (const Command &command : kCommands) {
        if (command.word == word) return &command;
    }
    return nullptr;
}

// The event of a word, or nullptr (compared unsigned).
constexpr const Event *find_event(uint32_t word) {
    return word >= kFirstEvent && word <= kLastEvent ? &kEvents[word - kFirstEvent] : nullptr;
}

// The command of a word that the compiler knows, for code that serves one command.
template <uint32_t kWord>
constexpr const Command &command() {
    static_assert(find_command(kWord) != nullptr, "no such command");
    return *find_command(kWord);
}

// Bytes of an item of fixed width; 0 for blocks, texts, counted words and answers.
constexpr uint32_t fixed_width(const Item &item) {
    switch (item.kind) {
        case Kind::kByte: return 1;
        case Kind::kWord:
        case Kind::kCount: return 4;
        case Kind::kLong: return 8;
        case Kind::kRecord: return item.record->size;
        case Kind::kBlock:
        case Kind::kText:
        case Kind::kCounted:
        case Kind::kAnswer: return 0;
    }
    return 0;
}

// ---- Checks that tie the description to the public header ----

namespace checks {

constexpr bool fields_tile(const Record &record) {
    uint32_t offset = 0;
    for (uint32_t i = 0; i < record.field_count; ++i) {
        if (record.fields[i].offset != offset) return false;
        offset += record.fields[i].width;
    }
    return offset == record.size;
}

constexpr bool java_order_complete(const Record &record) {
    uint32_t with_java = 0;
    for (uint32_t i = 0; i < record.field_count; ++i) with_java += record.fields[i].java != nullptr;
    if (with_java != record.java_count) return false;
    for (uint32_t i = 0; i < record.java_count; ++i) {
        if (record.java_order[i] >= record.field_count ||
            record.fields[record.java_order[i]].java == nullptr) {
            return false;
        }
        for (uint32_t j = 0; j < i; ++j) {
            if (record.java_order[j] == record.java_order[i]) return false;
        }
    }
    return true;
}

constexpr bool items_well_formed(const Items &list, bool reply) {
    if (list.count > kMaxItems) return false;
    for (uint32_t i = 0; i < list.count; ++i) {
        const Kind kind = list[i].kind;
        if ((kind == Kind::kRecord) != (list[i].record != nullptr)) return false;
        // A count is followed by what it counts, and counted words follow their count.
        if (kind == Kind::kCount && (i + 1 == list.count || list[i + 1].kind != Kind::kCounted))
            return false;
        if (kind == Kind::kCounted && (i == 0 || list[i - 1].kind != Kind::kCount)) return false;
        // Answers go on the event channel only; counts come in replies only.
        if (kind == Kind::kAnswer && reply) return false;
    }
    return true;
}

constexpr bool commands_well_formed() {
    for (uint32_t i = 0; i < kCommandCount; ++i) {
        for (uint32_t j = 0; j < i; ++j) {
            if (kCommands[j].word == kCommands[i].word) return false;
        }
        if (!items_well_formed(kCommands[i].payload, false) ||
            !items_well_formed(kCommands[i].reply, true)) {
            return false;
        }
        if (kCommands[i].event != 0 && find_event(kCommands[i].event) == nullptr) return false;
    }
    return true;
}

constexpr bool events_in_order() {
    for (uint32_t i = 0; i < kEventCount; ++i) {
        if (kEvents[i].word != kFirstEvent + i) return false;
        if (!items_well_formed(kEvents[i].payload, false)) return false;
    }
    return kEventCount == kLastEvent - kFirstEvent + 1;
}

static_assert(fields_tile(kNavigationRecord), "the navigation fields tile the 72-byte record");
static_assert(fields_tile(kSensorRecord), "the sensor fields tile the 56-byte record");
static_assert(java_order_complete(kNavigationRecord) && kNavigationRecord.java_count == 18,
              "eighteen NavigationConfig fields, each once");
static_assert(java_order_complete(kSensorRecord), "every SensorInfo field, each once");
static_assert(commands_well_formed(), "one row per command word, with well-formed items");
static_assert(events_in_order(), "one event per word, in word order, with well-formed items");
static_assert(kCommandCount == 24, "24 commands, 1 and 5 unused");
static_assert(ZVTE_CMD_GET_SENSOR_INFO == 26 && ZVTE_CB_AFDRUBBERSTAMPRESULT == 16,
              "the public header's numbers");

}  // namespace checks

}  // namespace zvt_protocol

#endif  // ZVT_PROTOCOL_H
