#include "protocol.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <iterator>

#include "command_calls.h"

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
ZVT_ITEMS(kPreUpgradeReply, {"pre-upgrade value", ItemKind::kLong, 8});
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

// A row: the command, its items, the library function that sends it, then its form on a command
// line (CommandLineForm: subcommand, summary, usage, details, parser).
#define ZVT_COMMAND(constant, name, event, payload, reply, send, ...) \
    {constant, name, #constant, event, payload, reply, send, {__VA_ARGS__}}
// A command without payload or reply items, sent by its library function.
#define ZVT_PLAIN(constant, function, name, event, ...) \
    ZVT_COMMAND(constant, name, event, kNone, kNone, calls::plain<function>, __VA_ARGS__)

// In the order zvtctl's help lists them; commands() orders them by number.
const CommandInfo kCommands[] = {
    ZVT_PLAIN(ZVTE_CMD_SELFTEST, zvte_send_selftest, "selftest", ZVTE_CB_SELFTESTRESULT,
              "selftest", "run the self-test; prints its result event"),
    ZVT_PLAIN(ZVTE_CMD_CHECKERBOARDTEST, zvte_send_checkerboardtest, "checkerboardtest",
              ZVTE_CB_CHECKERBOARDTESTRESULT, "checkerboardtest", "run the checkerboard test"),
    ZVT_PLAIN(ZVTE_CMD_IMAGEQUALITYTEST, zvte_send_imagequalitytest, "imagequalitytest",
              ZVTE_CB_IMAGEQUALITYTESTRESULT, "imagequalitytest", "run the image quality test"),
    ZVT_PLAIN(ZVTE_CMD_IMAGECAPACITANCETEST, zvte_send_imagecapacitancetest,
              "imagecapacitancetest", ZVTE_CB_IMAGECAPACITANCETESTRESULT, "imagecapacitancetest",
              "run the image capacitance test"),
    ZVT_PLAIN(ZVTE_CMD_RESETPIXELTEST, zvte_send_resetpixeltest, "resetpixeltest",
              ZVTE_CB_RESETPIXELRESULT, "resetpixeltest", "run the reset pixel test"),
    ZVT_PLAIN(ZVTE_CMD_AFDCALIBRATIONTEST, zvte_send_afdcalibrationtest, "afdcalibrationtest",
              ZVTE_CB_AFDCALIBRATIONRESULT, "afdcalibrationtest", "run the AFD calibration test"),
    ZVT_PLAIN(ZVTE_CMD_AFDCALIBRATIONRUBBERSTAMPTEST, zvte_send_afdcalibrationrubberstamptest,
              "afdcalibrationrubberstamptest", ZVTE_CB_AFDCALIBRATIONRUBBERSTAMPRESULT,
              "afdcalibrationrubberstamptest", "run the AFD calibration rubber stamp test"),
    ZVT_PLAIN(ZVTE_CMD_AFDRUBBERSTAMPTEST, zvte_send_afdrubberstamptest, "afdrubberstamptest",
              ZVTE_CB_AFDRUBBERSTAMPRESULT, "afdrubberstamptest", "run the AFD rubber stamp test"),
    ZVT_PLAIN(ZVTE_CMD_SENSOR_TEST_CANCEL, zvte_send_sensor_test_cancel, "sensor-test-cancel", 0,
              "sensor-test-cancel", "cancel a running sensor test"),
    ZVT_COMMAND(ZVTE_CMD_VERIFY_USER, "verify-user", ZVTE_CB_AUTHENTICATED, kVerifyPayload, kNone,
                calls::verify_user, "verify", "verify a user; prints the events up to the result",
                "USER_ID [LABEL]",
                "LABEL defaults to zvtctl. A USER_ID that starts with '-' goes after '--'.",
                calls::parse_verify),
    ZVT_PLAIN(ZVTE_CMD_AUTHENTICATOR_CANCEL, zvte_send_authenticator_cancel,
              "authenticator-cancel", 0, "authenticator-cancel", "cancel a verification"),
    ZVT_COMMAND(ZVTE_CMD_IS_USER_ID_VALID, "is-user-id-valid", ZVTE_CB_IS_USER_ID_VALID,
                kUserIdPayload, kNone, calls::is_user_id_valid, "user-id-valid",
                "check a user identifier; prints the answer event", "USER_ID",
                "A USER_ID that starts with '-' goes after '--'.", calls::parse_user_id),
    ZVT_COMMAND(ZVTE_CMD_CAPTURE, "capture", 0, kCapturePayload, kNone, calls::capture,
                "capture", "capture an image with two flags (default 0 0)", "[FIRST SECOND]",
                "FIRST and SECOND are 0 or 1 (also on/off, true/false).", calls::parse_capture),
    ZVT_COMMAND(ZVTE_CMD_GET_SENSOR_INFO, "get-sensor-info", 0, kNone, kSensorRecord,
                calls::get_sensor_info, "sensor-info", "print the sensor information record"),
    ZVT_PLAIN(ZVTE_CMD_GET_SENSOR_DIMENSIONS, zvte_send_get_sensor_dimensions,
              "get-sensor-dimensions", ZVTE_CB_GETSENSORDIMENSIONSRESULT, "dimensions",
              "print the sensor dimensions event"),
    ZVT_COMMAND(ZVTE_CMD_GET_NAVIGATION_CONFIG, "get-navigation-config", 0, kNone,
                kNavigationRecord, calls::get_navigation_config, "nav-get",
                "print the navigation configuration"),
    ZVT_COMMAND(ZVTE_CMD_CONFIG_NAVIGATION, "config-navigation", 0, kNavigationRecord, kNone,
                calls::config_navigation, "nav-set",
                "change fields of the navigation configuration", "FIELD=VALUE...",
                "Reads the daemon's configuration, changes the named fields and sends it back. "
                "FIELD is a field name as nav-get prints it; VALUE a 32-bit integer.",
                calls::parse_navigation_changes),
    ZVT_COMMAND(ZVTE_CMD_SET_NAVIGATION_ENABLED, "set-navigation-enabled", 0, kEnablePayload,
                kNone, calls::set_navigation_enabled, "nav-enable", "switch navigation on or off",
                "on|off", "", calls::parse_navigation_enabled),
    // zvtctl gives the two starts their arguments, options and help.
    ZVT_PLAIN(ZVTE_CMD_START_IMAGESUBSCRIPTION, zvte_send_start_imagesubscription,
              "start-imagesubscription", ZVTE_CB_IMAGESUBSCRIPTIONRESULT, "subscribe",
              "write N subscription frames to DIR"),
    ZVT_PLAIN(ZVTE_CMD_STOP_IMAGESUBSCRIPTION, zvte_send_stop_imagesubscription,
              "stop-imagesubscription", 0, nullptr, nullptr),
    ZVT_PLAIN(ZVTE_CMD_START_IMAGEINJECTION, zvte_send_start_imageinjection,
              "start-imageinjection", ZVTE_CB_INJECTIMAGE, "inject",
              "answer an injection request with an image"),
    ZVT_PLAIN(ZVTE_CMD_STOP_IMAGEINJECTION, zvte_send_stop_imageinjection, "stop-imageinjection",
              0, nullptr, nullptr),
    ZVT_COMMAND(ZVTE_CMD_LEGACY_DB_PRE_UPGRADE, "legacy-db-pre-upgrade", 0, kNone,
                kPreUpgradeReply, calls::legacy_db_pre_upgrade, "legacy-pre-upgrade",
                "print the legacy database pre-upgrade value", "",
                "The library folds statuses into the value: 0 (a failure response or a broken "
                "exchange), 1, 16 and negative values are failures (exit 1, the status named)."),
    ZVT_COMMAND(ZVTE_CMD_LEGACY_DB_UPGRADE, "legacy-db-upgrade", 0, kUpgradePayload,
                kUpgradeReply, calls::legacy_db_upgrade, "legacy-upgrade",
                "upgrade the legacy database; prints the finger ids",
                "DATA VALUE STRING [CAPACITY]",
                "CAPACITY (0 to 4096, default 5 as in the service) is the room for finger ids.",
                calls::parse_legacy_upgrade),
};
#undef ZVT_PLAIN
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

// The rows of kCommands, ordered by number.
const std::vector<CommandInfo> &by_number() {
    static const std::vector<CommandInfo> kByNumber = [] {
        std::vector<CommandInfo> rows(std::begin(kCommands), std::end(kCommands));
        std::sort(rows.begin(), rows.end(), [](const CommandInfo &a, const CommandInfo &b) {
            return a.number < b.number;
        });
        return rows;
    }();
    return kByNumber;
}

constexpr int32_t kFirstEvent = ZVTE_CB_AUTHENTICATED;
constexpr int32_t kLastEvent = ZVTE_CB_AFDRUBBERSTAMPRESULT;
static_assert(sizeof(kEvents) / sizeof(kEvents[0]) == kLastEvent - kFirstEvent + 1,
              "one entry per event word, in order");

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
    *count = static_cast<int>(by_number().size());
    return by_number().data();
}

const std::vector<const CommandInfo *> &listed_commands() {
    static const std::vector<const CommandInfo *> kListed = [] {
        std::vector<const CommandInfo *> rows;
        for (const CommandInfo &command : kCommands) rows.push_back(find_command(command.number));
        return rows;
    }();
    return kListed;
}

const CommandInfo *find_command(uint32_t number) {
    for (const CommandInfo &command : by_number()) {
        if (command.number == number) return &command;
    }
    return nullptr;
}

const CommandInfo *find_command(const std::string &name) {
    for (const CommandInfo &command : by_number()) {
        const char *subcommand = command.form.subcommand;
        if (name == command.name || name == command.constant ||
            (subcommand != nullptr && name == subcommand)) {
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

Bytes payload_bytes(const CommandInfo &command, const CommandValues &values) {
    Bytes out;
    size_t block = 0, word = 0;
    auto put_word = [&out](uint32_t value) {
        const auto *raw = reinterpret_cast<const uint8_t *>(&value);
        out.insert(out.end(), raw, raw + sizeof(value));
    };
    for (int i = 0; i < command.payload.count; ++i) {
        const ItemInfo &item = command.payload.items[i];
        switch (item.kind) {
            case ItemKind::kBlock: {
                const Bytes &content = values.blocks.at(block++);
                put_word(static_cast<uint32_t>(content.size() + (item.terminated ? 1 : 0)));
                out.insert(out.end(), content.begin(), content.end());
                if (item.terminated) out.push_back(0);
                break;
            }
            case ItemKind::kWord: put_word(values.words.at(word++)); break;
            case ItemKind::kRecord: {
                const auto *raw = reinterpret_cast<const uint8_t *>(&values.navigation);
                out.insert(out.end(), raw, raw + item.size);
                break;
            }
            default: out.resize(out.size() + fixed_width(item), 0); break;
        }
    }
    return out;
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
