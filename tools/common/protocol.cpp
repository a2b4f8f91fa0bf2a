#include "protocol.h"

#include <errno.h>
#include <stdlib.h>

#include "text.h"

namespace zvt_tools {
namespace {

// Frame items, shared by the commands and events that carry them.
#define ZVT_ITEMS(name, ...)                      \
    const ItemInfo name##_items[] = {__VA_ARGS__}; \
    constexpr ItemList name = {name##_items, sizeof(name##_items) / sizeof(ItemInfo)}

constexpr ItemList kNone = {nullptr, 0};
ZVT_ITEMS(kVerifyPayload, {"user id", ItemKind::kBlock, 0}, {"label", ItemKind::kBlock, 0});
ZVT_ITEMS(kUserIdPayload, {"user id", ItemKind::kBlock, 0});
ZVT_ITEMS(kCapturePayload, {"flags", ItemKind::kWord, 4});
ZVT_ITEMS(kEnablePayload, {"enabled", ItemKind::kWord, 4});
ZVT_ITEMS(kNavigationRecord,
          {"navigation record", ItemKind::kRecord, sizeof(zvte_navigation_config)});
ZVT_ITEMS(kSensorRecord, {"sensor record", ItemKind::kRecord, sizeof(zvte_sensor_info)});
ZVT_ITEMS(kPreUpgradeReply, {"pre-upgrade value", ItemKind::kLong, 8, false, "value"});
ZVT_ITEMS(kUpgradePayload, {"data", ItemKind::kBlock, 0}, {"value", ItemKind::kWord, 4},
          {"path", ItemKind::kBlock, 0, true});
ZVT_ITEMS(kUpgradeReply, {"finger ids", ItemKind::kWordList, 0});

ZVT_ITEMS(kAuthenticatedPayload, {"result", ItemKind::kWord, 4, false, nullptr, Show::kSigned},
          {"finger", ItemKind::kLong, 8, false, "finger_id"},
          {"secure id", ItemKind::kLong, 8, false, "secure_id", Show::kHex},
          {"token", ItemKind::kBlock, 0, false, nullptr, Show::kHex});
ZVT_ITEMS(kAuthInfoPayload, {"info", ItemKind::kWord, 4, false, nullptr, Show::kSigned});
ZVT_ITEMS(kValidityPayload, {"valid", ItemKind::kByte, 1});
ZVT_ITEMS(kTestResultPayload, {"qualifier", ItemKind::kWord, 4},
          {"result", ItemKind::kWord, 4});
ZVT_ITEMS(kSubscriptionPayload,
          {"image state", ItemKind::kWord, 4, false, "image_state", Show::kSigned},
          {"sequence number", ItemKind::kWord, 4, false, "sequence", Show::kSigned},
          {"images", ItemKind::kBlock, 0, false, "images_blob_bytes", Show::kByteCount},
          {"dead pixels", ItemKind::kBlock, 0, false, "dead_pixel_byte_list", Show::kHex});
ZVT_ITEMS(kDimensionsPayload, {"width", ItemKind::kByte, 1}, {"height", ItemKind::kByte, 1});
ZVT_ITEMS(kInjectionAnswer, {"image", ItemKind::kBlock, 0});
#undef ZVT_ITEMS

#define ZVT_COMMAND(constant, name, event, payload, reply, aliases) \
    {constant, nullptr, name, #constant, event, payload, reply, aliases}
// A command without payload or reply items, sent by the library function of its name.
#define ZVT_PLAIN(constant, function, name, event, aliases) \
    {constant, function, name, #constant, event, kNone, kNone, aliases}

const CommandInfo kCommands[] = {
    ZVT_COMMAND(ZVTE_CMD_VERIFY_USER, "verify-user", ZVTE_CB_AUTHENTICATED, kVerifyPayload, kNone,
                "verify"),
    ZVT_PLAIN(ZVTE_CMD_AUTHENTICATOR_CANCEL, zvte_send_authenticator_cancel,
              "authenticator-cancel", 0, ""),
    ZVT_COMMAND(ZVTE_CMD_IS_USER_ID_VALID, "is-user-id-valid", ZVTE_CB_IS_USER_ID_VALID,
                kUserIdPayload, kNone, "user-id-valid"),
    ZVT_COMMAND(ZVTE_CMD_CAPTURE, "capture", 0, kCapturePayload, kNone, ""),
    ZVT_PLAIN(ZVTE_CMD_SENSOR_TEST_CANCEL, zvte_send_sensor_test_cancel,
              "sensor-test-cancel", 0, ""),
    ZVT_PLAIN(ZVTE_CMD_SELFTEST, zvte_send_selftest, "selftest", ZVTE_CB_SELFTESTRESULT, ""),
    ZVT_PLAIN(ZVTE_CMD_CHECKERBOARDTEST, zvte_send_checkerboardtest,
              "checkerboardtest", ZVTE_CB_CHECKERBOARDTESTRESULT, ""),
    ZVT_PLAIN(ZVTE_CMD_IMAGEQUALITYTEST, zvte_send_imagequalitytest,
              "imagequalitytest", ZVTE_CB_IMAGEQUALITYTESTRESULT, ""),
    ZVT_PLAIN(ZVTE_CMD_IMAGECAPACITANCETEST, zvte_send_imagecapacitancetest,
              "imagecapacitancetest", ZVTE_CB_IMAGECAPACITANCETESTRESULT, ""),
    ZVT_PLAIN(ZVTE_CMD_START_IMAGESUBSCRIPTION, zvte_send_start_imagesubscription,
              "start-imagesubscription", ZVTE_CB_IMAGESUBSCRIPTIONRESULT, "subscribe"),
    ZVT_PLAIN(ZVTE_CMD_STOP_IMAGESUBSCRIPTION, zvte_send_stop_imagesubscription,
              "stop-imagesubscription", 0, ""),
    ZVT_PLAIN(ZVTE_CMD_GET_SENSOR_DIMENSIONS, zvte_send_get_sensor_dimensions,
              "get-sensor-dimensions", ZVTE_CB_GETSENSORDIMENSIONSRESULT, "dimensions"),
    ZVT_COMMAND(ZVTE_CMD_LEGACY_DB_PRE_UPGRADE, "legacy-db-pre-upgrade", 0, kNone,
                kPreUpgradeReply, "legacy-pre-upgrade"),
    ZVT_COMMAND(ZVTE_CMD_LEGACY_DB_UPGRADE, "legacy-db-upgrade", 0, kUpgradePayload,
                kUpgradeReply, "legacy-upgrade"),
    ZVT_COMMAND(ZVTE_CMD_SET_NAVIGATION_ENABLED, "set-navigation-enabled", 0, kEnablePayload,
                kNone, "nav-enable"),
    ZVT_COMMAND(ZVTE_CMD_CONFIG_NAVIGATION, "config-navigation", 0, kNavigationRecord, kNone,
                "nav-set"),
    ZVT_COMMAND(ZVTE_CMD_GET_NAVIGATION_CONFIG, "get-navigation-config", 0, kNone,
                kNavigationRecord, "nav-get"),
    ZVT_PLAIN(ZVTE_CMD_START_IMAGEINJECTION, zvte_send_start_imageinjection,
              "start-imageinjection", ZVTE_CB_INJECTIMAGE, "inject"),
    ZVT_PLAIN(ZVTE_CMD_STOP_IMAGEINJECTION, zvte_send_stop_imageinjection,
              "stop-imageinjection", 0, ""),
    ZVT_PLAIN(ZVTE_CMD_RESETPIXELTEST, zvte_send_resetpixeltest,
              "resetpixeltest", ZVTE_CB_RESETPIXELRESULT, ""),
    ZVT_PLAIN(ZVTE_CMD_AFDCALIBRATIONTEST, zvte_send_afdcalibrationtest,
              "afdcalibrationtest", ZVTE_CB_AFDCALIBRATIONRESULT, ""),
    ZVT_PLAIN(ZVTE_CMD_AFDCALIBRATIONRUBBERSTAMPTEST, zvte_send_afdcalibrationrubberstamptest,
              "afdcalibrationrubberstamptest", ZVTE_CB_AFDCALIBRATIONRUBBERSTAMPRESULT, ""),
    ZVT_PLAIN(ZVTE_CMD_AFDRUBBERSTAMPTEST, zvte_send_afdrubberstamptest,
              "afdrubberstamptest", ZVTE_CB_AFDRUBBERSTAMPRESULT, ""),
    ZVT_COMMAND(ZVTE_CMD_GET_SENSOR_INFO, "get-sensor-info", 0, kNone, kSensorRecord,
                "sensor-info"),
};
#undef ZVT_COMMAND

#define ZVT_EVENT(word, payload, answered) {word, #word, payload, answered}

const EventInfo kEvents[] = {
    ZVT_EVENT(ZVTE_CB_AUTHENTICATED, kAuthenticatedPayload, false),
    ZVT_EVENT(ZVTE_CB_AUTHENTICATED_INFO, kAuthInfoPayload, false),
    ZVT_EVENT(ZVTE_CB_IS_USER_ID_VALID, kValidityPayload, false),
    ZVT_EVENT(ZVTE_CB_SELFTESTRESULT, kTestResultPayload, false),
    ZVT_EVENT(ZVTE_CB_CHECKERBOARDTESTRESULT, kTestResultPayload, false),
    ZVT_EVENT(ZVTE_CB_IMAGEQUALITYTESTRESULT, kTestResultPayload, false),
    ZVT_EVENT(ZVTE_CB_IMAGECAPACITANCETESTRESULT, kTestResultPayload, false),
    ZVT_EVENT(ZVTE_CB_IMAGESUBSCRIPTIONRESULT, kSubscriptionPayload, false),
    ZVT_EVENT(ZVTE_CB_GETSENSORDIMENSIONSRESULT, kDimensionsPayload, false),
    ZVT_EVENT(ZVTE_CB_INJECTIMAGE, kNone, true),
    ZVT_EVENT(ZVTE_CB_RESETPIXELRESULT, kTestResultPayload, false),
    ZVT_EVENT(ZVTE_CB_AFDCALIBRATIONRESULT, kTestResultPayload, false),
    ZVT_EVENT(ZVTE_CB_AFDCALIBRATIONRUBBERSTAMPRESULT, kTestResultPayload, false),
    ZVT_EVENT(ZVTE_CB_AFDRUBBERSTAMPRESULT, kTestResultPayload, false),
};
#undef ZVT_EVENT

// The commands that a daemon may leave out; every other one must be served.
const uint32_t kMayBeUnsupported[] = {
    ZVTE_CMD_CHECKERBOARDTEST, ZVTE_CMD_IMAGEQUALITYTEST, ZVTE_CMD_IMAGECAPACITANCETEST,
    ZVTE_CMD_START_IMAGESUBSCRIPTION, ZVTE_CMD_STOP_IMAGESUBSCRIPTION,
    ZVTE_CMD_LEGACY_DB_PRE_UPGRADE, ZVTE_CMD_LEGACY_DB_UPGRADE, ZVTE_CMD_START_IMAGEINJECTION,
    ZVTE_CMD_STOP_IMAGEINJECTION, ZVTE_CMD_RESETPIXELTEST, ZVTE_CMD_AFDCALIBRATIONTEST,
    ZVTE_CMD_AFDCALIBRATIONRUBBERSTAMPTEST, ZVTE_CMD_AFDRUBBERSTAMPTEST,
};

constexpr int kCommandCount = static_cast<int>(sizeof(kCommands) / sizeof(kCommands[0]));

constexpr int32_t kFirstEvent = ZVTE_CB_AUTHENTICATED;
constexpr int32_t kLastEvent = ZVTE_CB_AFDRUBBERSTAMPRESULT;
static_assert(sizeof(kEvents) / sizeof(kEvents[0]) == kLastEvent - kFirstEvent + 1,
              "one entry per event word, in order");

// True when name is one of the comma-separated spellings in list.
bool listed(const char *list, const std::string &name) {
    for (const std::string &spelling : split(list, ',')) {
        if (spelling == name) return true;
    }
    return false;
}

struct ErrnoName {
    int value;
    const char *name;
    const char *meaning;
};

const ErrnoName kErrnoNames[] = {
    {EIO, "-EIO", "no connection, a failure response or an unknown response code from the daemon"},
    {EOPNOTSUPP, "-EOPNOTSUPP", "the daemon does not support this command"},
    {EINTR, "-EINTR", "the wait was cancelled"},
    {EOVERFLOW, "-EOVERFLOW", "the daemon sent more items than there is room for"},
    {EINVAL, "-EINVAL", "invalid argument"},
    {ENOMEM, "-ENOMEM", "out of memory"},
    {EPIPE, "-EPIPE", "the daemon closed the channel"},
    {ECONNRESET, "-ECONNRESET", "the daemon reset the connection"},
    {EAGAIN, "-EAGAIN", "resource temporarily unavailable"},
    {EBADF, "-EBADF", "bad descriptor"},
    {ENOENT, "-ENOENT", "no such file or directory"},
    {ECONNREFUSED, "-ECONNREFUSED", "no daemon is listening on the socket"},
    {EACCES, "-EACCES", "permission denied"},
};

}  // namespace

const CommandInfo *commands(int *count) {
    *count = kCommandCount;
    return kCommands;
}

const CommandInfo *find_command(uint32_t number) {
    for (const CommandInfo &command : kCommands) {
        if (command.number == number) return &command;
    }
    return nullptr;
}

const CommandInfo *find_command(const std::string &name) {
    for (const CommandInfo &command : kCommands) {
        if (name == command.name || name == command.constant || listed(command.aliases, name)) {
            return &command;
        }
    }
    char *end = nullptr;
    const unsigned long number = strtoul(name.c_str(), &end, 10);
    if (!name.empty() && *end == '\0') return find_command(static_cast<uint32_t>(number));
    return nullptr;
}

const EventInfo *find_event(int32_t event) {
    if (event < kFirstEvent || event > kLastEvent) return nullptr;
    return &kEvents[event - kFirstEvent];
}

const char *event_name(int32_t event) {
    const EventInfo *info = find_event(event);
    return info == nullptr ? nullptr : info->name;
}

uint32_t fixed_width(const ItemInfo &item) {
    switch (item.kind) {
        case ItemKind::kByte: return 1;
        case ItemKind::kWord: return 4;
        case ItemKind::kLong: return 8;
        case ItemKind::kRecord: return item.size;
        case ItemKind::kBlock:
        case ItemKind::kWordList: return 0;
    }
    return 0;
}

ItemList answer_items() { return kInjectionAnswer; }

bool may_be_unsupported(const CommandInfo &command) {
    for (uint32_t number : kMayBeUnsupported) {
        if (number == command.number) return true;
    }
    return false;
}

bool is_test_result_event(int32_t event) {
    return (event >= ZVTE_CB_SELFTESTRESULT && event <= ZVTE_CB_IMAGECAPACITANCETESTRESULT) ||
           (event >= ZVTE_CB_RESETPIXELRESULT && event <= ZVTE_CB_AFDRUBBERSTAMPRESULT);
}

std::string response_name(uint32_t code) {
    switch (code) {
        case ZVTE_RESPONSE_OK: return "OK";
        case ZVTE_RESPONSE_FAILURE: return "FAILURE";
        case ZVTE_RESPONSE_NOT_SUPPORTED: return "NOT_SUPPORTED";
        default: return "code " + std::to_string(static_cast<int32_t>(code));
    }
}

std::string status_name(int status) {
    if (status == 0) return "OK";
    if (status == 1) return "PEER_CLOSED";
    if (status == 16) return "SOCKET_CONDITION";
    if (status > 0) return "status " + std::to_string(status);
    for (const ErrnoName &entry : kErrnoNames) {
        if (-entry.value == status) return entry.name;
    }
    return "-errno " + std::to_string(-status);
}

std::string status_meaning(int status) {
    if (status == 0) return "success";
    if (status == 1) return "the daemon closed the channel";
    if (status == 16) return "the socket reported an error or a hang-up";
    for (const ErrnoName &entry : kErrnoNames) {
        if (-entry.value == status) return entry.meaning;
    }
    return "system error";
}

}  // namespace zvt_tools
