// The command rows of the protocol table: each command's items, the library function that
// sends it, and how the tools take it from a command line.
#include <algorithm>
#include <iterator>

#include "protocol.h"
#include "records.h"

namespace zvt_tools {
namespace {

// The order of items is the payload's order. Blocks and words are each taken from CommandValues by
// their own running index, so the parsers below must fill them in this same order.
ZVT_ITEMS(kVerifyPayload, {"user id", ItemKind::kBlock, 0}, {"label", ItemKind::kBlock, 0});
ZVT_ITEMS(kUserIdPayload, {"user id", ItemKind::kBlock, 0});
ZVT_ITEMS(kCapturePayload, {"flags", ItemKind::kWord, 4});
ZVT_ITEMS(kEnablePayload, {"enabled", ItemKind::kWord, 4});
// The record's size is that of the library's struct, and payload_bytes copies that many bytes from
// values.navigation.
ZVT_ITEMS(kNavigationRecord,
          {"navigation record", ItemKind::kRecord, sizeof(zvte_navigation_config)});
ZVT_ITEMS(kSensorRecord, {"sensor record", ItemKind::kRecord, sizeof(zvte_sensor_info)});
ZVT_ITEMS(kPreUpgradeReply, {"pre-upgrade value", ItemKind::kLong, 8, false, "value"});
// Block, word and block draw on blocks[0], words[0] and blocks[1]. The true marks the path as
// terminated: its NUL is sent and counted in its length.
ZVT_ITEMS(kUpgradePayload, {"data", ItemKind::kBlock, 0}, {"value", ItemKind::kWord, 4},
          {"path", ItemKind::kBlock, 0, true});
ZVT_ITEMS(kUpgradeReply, {"finger ids", ItemKind::kWordList, 0});

#undef ZVT_ITEMS

uint32_t size_of(const Bytes &bytes) { return static_cast<uint32_t>(bytes.size()); }

// Spellings are matched exactly, so "ON" is refused; on refusal *flag keeps its old value.
bool parse_flag(const std::string &text, bool *flag) {
    if (text == "1" || text == "on" || text == "true") {
        *flag = true;
    } else if (text == "0" || text == "off" || text == "false") {
        *flag = false;
    } else {
        return false;
    }
    return true;
}

// Bytes given as text or hex:...; false with *error the usage followed by why it is no hex.
bool parse_block(const std::string &arg, const char *usage, Bytes *bytes, std::string *error) {
    if (parse_bytes(arg, bytes)) return true;
    *error = std::string(usage) + " ('" + arg +
             "' is no hex: an even number of hexadecimal digits after hex:)";
    return false;
}

// Takes the characters as they are. Unlike parse_block it does not decode hex, so a label "hex:00"
// remains six characters.
Bytes text_bytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

// The parsers of the rows' arguments.
using Arguments = std::vector<std::string>;

bool parse_verify(const Arguments &args, CommandValues *values, std::string *error) {
    const char usage[] = "expects USER_ID [LABEL]";
    Bytes user;
    if (args.empty() || args.size() > 2) {
        *error = usage;
        return false;
    }
    if (!parse_block(args[0], usage, &user, error)) return false;
    // User id first, label second: the verify-user row and kVerifyPayload both read them by that
    // position. A label given as "" is kept as an empty block and does not turn into the default.
    values->blocks = {user, text_bytes(args.size() == 2 ? args[1] : "zvtctl")};
    return true;
}

bool parse_user_id(const Arguments &args, CommandValues *values, std::string *error) {
    Bytes user;
    if (args.size() != 1) {
        *error = "expects USER_ID";
        return false;
    }
    if (!parse_block(args[0], "expects USER_ID", &user, error)) return false;
    // The is-user-id-valid row reads blocks[0] without a check, so it depends on this having
    // succeeded.
    values->blocks = {user};
    return true;
}

bool parse_capture(const Arguments &args, CommandValues *values, std::string *error) {
    bool first = false, second = false;
    // Without arguments both flags stay false and the word is 0. A single argument, three or more,
    // or a word parse_flag does not know falls through to the usage error.
    if (args.empty() || (args.size() == 2 && parse_flag(args[0], &first) &&
                         parse_flag(args[1], &second))) {
        // The first flag is bit 0 and the second bit 1: "1 0" gives 1, "0 1" gives 2, "on on"
        // gives 3. The capture row splits the word again the same way.
        values->words = {(first ? 1u : 0u) | (second ? 2u : 0u)};
        return true;
    }
    *error = "expects no arguments or FIRST SECOND (each 0 or 1)";
    return false;
}

// Only collects the changes; values->navigation is not touched. The nav-set row sends that whole
// record, so it must hold the daemon's current configuration with these changes applied before the
// send.
bool parse_navigation_changes(const std::vector<std::string> &args, CommandValues *values,
                              std::string *error) {
    if (args.empty()) {
        *error = "expects FIELD=VALUE...";
        return false;
    }
    for (const std::string &arg : args) {
        std::string field, text;
        int64_t value;
        // A scratch record: set_navigation_field's answer tells whether the field exists, and what
        // is written to the probe is dropped.
        zvte_navigation_config probe;
        if (!split_assignment(arg, &field, &text) ||
            !parse_integer(text, INT32_MIN, INT32_MAX, &value)) {
            *error = "expects FIELD=VALUE with a 32-bit integer, not '" + arg + "'";
            return false;
        }
        if (!set_navigation_field(&probe, field, static_cast<int32_t>(value))) {
            *error = "has no navigation field '" + field + "'";
            return false;
        }
        // The range check above makes the cast lossless. Repeated fields are all kept, in the
        // order given, and a mistake in a later argument leaves the earlier entries in the list.
        values->changes.emplace_back(field, static_cast<int32_t>(value));
    }
    return true;
}

bool parse_navigation_enabled(const std::vector<std::string> &args, CommandValues *values,
                              std::string *error) {
    bool enabled = false;
    // The error names only on and off, but parse_flag also takes 1, 0, true and false.
    if (args.size() != 1 || !parse_flag(args[0], &enabled)) {
        *error = "expects on or off";
        return false;
    }
    values->words = {enabled ? 1u : 0u};
    return true;
}

bool parse_legacy_upgrade(const Arguments &args, CommandValues *values, std::string *error) {
    Bytes data;
    int64_t value = 0, capacity = 5;
    // The data is parsed only when the argument count is right, so that bad hex gets its own
    // message while a wrong count gets the plain usage below. The count test must come first, as
    // args[0] may not exist.
    if (args.size() >= 3 && args.size() <= 4 &&
        !parse_block(args[0], "expects DATA VALUE STRING [CAPACITY]", &data, error)) {
        return false;
    }
    if (args.size() < 3 || args.size() > 4 ||
        !parse_integer(args[1], INT32_MIN, INT32_MAX, &value) ||
        (args.size() == 4 && !parse_integer(args[3], 0, 4096, &capacity))) {
        *error = "expects DATA VALUE STRING [CAPACITY] (CAPACITY from 0 to 4096, default 5)";
        return false;
    }
    values->blocks = {data, text_bytes(args[2])};
    // The signed value is stored as its 32-bit pattern: -1 becomes 0xFFFFFFFF, and the
    // legacy-db-upgrade row casts it back to int32_t.
    values->words = {static_cast<uint32_t>(value)};
    // Sized now because this vector is the buffer the library call gets, and its size is the
    // capacity passed along. A capacity of 0 gives an empty vector.
    values->finger_ids.assign(static_cast<size_t>(capacity), 0);
    return true;
}

// A command without payload or reply items, through its library function.
template <int (*Function)(zvte_connection *)>
int64_t plain(zvte_connection *connection, CommandValues *) {
    // The function is a template argument, so each instance is a plain function with the signature
    // all rows share; its int status widens to int64_t.
    return Function(connection);
}

// A row: the command, its items, the library function that sends it, then its form on a command
// line (CommandLineForm: subcommand, summary, usage, details, parser).
#define ZVT_COMMAND(constant, name, event, payload, reply, send, ...) \
    {constant, name, #constant, event, payload, reply, send, {__VA_ARGS__}}
// A command without payload or reply items, sent by its library function.
#define ZVT_PLAIN(constant, function, name, event, ...) \
    ZVT_COMMAND(constant, name, event, kNone, kNone, plain<function>, __VA_ARGS__)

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
                ([](zvte_connection *c, CommandValues *v) -> int64_t {
                    // An empty label is still a string.
                    const char *label = v->blocks[1].empty()
                                            ? ""
                                            : reinterpret_cast<const char *>(v->blocks[1].data());
                    // The block holds no terminating NUL, so the label's length goes with it. Both
                    // blocks must be present: the indexing is unchecked, and parse_verify is what
                    // fills them.
                    return zvte_send_verify_user(c, v->blocks[0].data(), size_of(v->blocks[0]),
                                                 label, size_of(v->blocks[1]));
                }), "verify", "verify a user; prints the events up to the result",
                "USER_ID [LABEL]",
                "LABEL defaults to zvtctl. A USER_ID that starts with '-' goes after '--'.",
                parse_verify),
    ZVT_PLAIN(ZVTE_CMD_AUTHENTICATOR_CANCEL, zvte_send_authenticator_cancel,
              "authenticator-cancel", 0, "authenticator-cancel", "cancel a verification"),
    ZVT_COMMAND(ZVTE_CMD_IS_USER_ID_VALID, "is-user-id-valid", ZVTE_CB_IS_USER_ID_VALID,
                kUserIdPayload, kNone, ([](zvte_connection *c, CommandValues *v) -> int64_t {
                    // The length is passed apart from the bytes, so a user id given as hex may
                    // contain zero bytes.
                    return zvte_send_is_user_id_valid(c, v->blocks[0].data(),
                                                      size_of(v->blocks[0]));
                }), "user-id-valid",
                "check a user identifier; prints the answer event", "USER_ID",
                "A USER_ID that starts with '-' goes after '--'.", parse_user_id),
    ZVT_COMMAND(ZVTE_CMD_CAPTURE, "capture", 0, kCapturePayload, kNone,
                ([](zvte_connection *c, CommandValues *v) -> int64_t {
                    // The flag word: bit 0 the first flag, bit 1 the second.
                    return zvte_send_capture(c, v->words[0] & 1, (v->words[0] >> 1) & 1);
                }),
                "capture", "capture an image with two flags (default 0 0)", "[FIRST SECOND]",
                "FIRST and SECOND are 0 or 1 (also on/off, true/false).", parse_capture),
    ZVT_COMMAND(ZVTE_CMD_GET_SENSOR_INFO, "get-sensor-info", 0, kNone, kSensorRecord,
                ([](zvte_connection *c, CommandValues *v) -> int64_t {
                    // The reply goes into v->sensor and the returned number is the call's status,
                    // so a caller needs both.
                    return zvte_get_sensor_info(c, &v->sensor);
                }), "sensor-info", "print the sensor information record"),
    ZVT_PLAIN(ZVTE_CMD_GET_SENSOR_DIMENSIONS, zvte_send_get_sensor_dimensions,
              "get-sensor-dimensions", ZVTE_CB_GETSENSORDIMENSIONSRESULT, "dimensions",
              "print the sensor dimensions event"),
    ZVT_COMMAND(ZVTE_CMD_GET_NAVIGATION_CONFIG, "get-navigation-config", 0, kNone,
                kNavigationRecord, ([](zvte_connection *c, CommandValues *v) -> int64_t {
                    // Reads into the same record that config-navigation sends, so one
                    // CommandValues can carry the configuration from the read, through the
                    // changes, to the send.
                    return zvte_get_navigation_config(c, &v->navigation);
                }), "nav-get",
                "print the navigation configuration"),
    ZVT_COMMAND(ZVTE_CMD_CONFIG_NAVIGATION, "config-navigation", 0, kNavigationRecord, kNone,
                ([](zvte_connection *c, CommandValues *v) -> int64_t {
                    // The record is sent whole, including the fields the user did not name.
                    return zvte_send_config_navigation(c, &v->navigation);
                }), "nav-set",
                "change fields of the navigation configuration", "FIELD=VALUE...",
                "Reads the daemon's configuration, changes the named fields and sends it back. "
                "FIELD is a field name as nav-get prints it; VALUE a 32-bit integer.",
                parse_navigation_changes),
    ZVT_COMMAND(ZVTE_CMD_SET_NAVIGATION_ENABLED, "set-navigation-enabled", 0, kEnablePayload,
                kNone, ([](zvte_connection *c, CommandValues *v) -> int64_t {
                    return zvte_send_set_navigation_enabled(c, static_cast<int>(v->words[0]));
                }), "nav-enable", "switch navigation on or off",
                "on|off", "", parse_navigation_enabled),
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
                kPreUpgradeReply, ([](zvte_connection *c, CommandValues *) -> int64_t {
                    // Here the returned number is itself the reply, the kLong item of
                    // kPreUpgradeReply; nothing is stored in CommandValues. This is why send
                    // returns int64_t and why the result cannot be read as a mere status.
                    return zvte_legacy_db_pre_upgrade(c);
                }), "legacy-pre-upgrade",
                "print the legacy database pre-upgrade value", "",
                "The library folds statuses into the value: 0 (a failure response or a broken "
                "exchange), 1, 16 and negative values are failures (exit 1, the status named)."),
    ZVT_COMMAND(ZVTE_CMD_LEGACY_DB_UPGRADE, "legacy-db-upgrade", 0, kUpgradePayload,
                kUpgradeReply, ([](zvte_connection *c, CommandValues *v) -> int64_t {
                    // The path goes as a C string: the library sends it with its NUL.
                    const std::string path(v->blocks[1].begin(), v->blocks[1].end());
                    // Goes in as the room in finger_ids and comes back as the library's count, so
                    // it must be set from the vector's size before each call.
                    uint32_t count = static_cast<uint32_t>(v->finger_ids.size());
                    const int status = zvte_legacy_db_upgrade(
                        c, v->blocks[0].data(), size_of(v->blocks[0]),
                        static_cast<int32_t>(v->words[0]), path.c_str(), v->finger_ids.data(),
                        &count);
                    // Stored whatever the status is. finger_ids keeps its full capacity, so
                    // readers must go by finger_id_count and not by the vector's size.
                    v->finger_id_count = count;
                    return status;
                }), "legacy-upgrade",
                "upgrade the legacy database; prints the finger ids",
                "DATA VALUE STRING [CAPACITY]",
                "CAPACITY (0 to 4096, default 5 as in the service) is the room for finger ids.",
                parse_legacy_upgrade),
};
#undef ZVT_PLAIN
#undef ZVT_COMMAND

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
    // Built once, on first use, and not changed afterwards. commands(), find_command() and
    // listed_commands() hand out pointers into this vector, which stay valid because it is never
    // resized.
    static const std::vector<CommandInfo> kByNumber = [] {
        std::vector<CommandInfo> rows(std::begin(kCommands), std::end(kCommands));
        std::sort(rows.begin(), rows.end(), [](const CommandInfo &a, const CommandInfo &b) {
            return a.number < b.number;
        });
        return rows;
    }();
    return kByNumber;
}

}  // namespace

// The pointer and the count describe one contiguous array owned by by_number(); the caller must
// not free it.
const CommandInfo *commands(int *count) {
    *count = static_cast<int>(by_number().size());
    return by_number().data();
}

const std::vector<const CommandInfo *> &listed_commands() {
    static const std::vector<const CommandInfo *> kListed = [] {
        std::vector<const CommandInfo *> rows;
        // Keeps the order of kCommands but points at the sorted copies, so a row from here has the
        // same address as the one find_command returns. The lookup cannot fail, since by_number()
        // holds each row of kCommands.
        for (const CommandInfo &command : kCommands) rows.push_back(find_command(command.number));
        return rows;
    }();
    return kListed;
}

// Returns null for an unknown number, which a caller must check before using the row.
const CommandInfo *find_command(uint32_t number) {
    for (const CommandInfo &command : by_number()) {
        if (command.number == number) return &command;
    }
    return nullptr;
}

const CommandInfo *find_command(const std::string &name) {
    for (const CommandInfo &command : by_number()) {
        const char *subcommand = command.form.subcommand;
        // One command answers to three spellings: "verify-user", "ZVTE_CMD_VERIFY_USER" and
        // "verify" all find the same row. Rows such as stop-imageinjection have no subcommand, and
        // comparing a string with null must be avoided.
        if (name == command.name || name == command.constant ||
            (subcommand != nullptr && name == subcommand)) {
            return &command;
        }
    }
    char *end = nullptr;
    const unsigned long number = strtoul(name.c_str(), &end, 10);
    // Names are tried first, then a decimal number. The whole text must be digits as strtoul reads
    // them: "12x" stops at 'x' and finds nothing. Empty text is excluded because there too *end is
    // the NUL.
    if (!name.empty() && *end == '\0') return find_command(static_cast<uint32_t>(number));
    return nullptr;
}

// Compares numbers, not addresses, so a copied row gets the same answer. A new command counts as
// required until its number is added to kMayBeUnsupported.
bool may_be_unsupported(const CommandInfo &command) {
    for (uint32_t number : kMayBeUnsupported) {
        if (number == command.number) return true;
    }
    return false;
}

// Builds the payload from the command's item list. For the legacy upgrade with two data bytes, a
// value and the path "ab", that is 4 + 2 for the data, 4 for the value and 4 + 3 for the path with
// its NUL: 17 bytes.
Bytes payload_bytes(const CommandInfo &command, const CommandValues &values) {
    Bytes out;
    // Separate indexes, because blocks and words lie in separate vectors however the items are
    // mixed.
    size_t block = 0, word = 0;
    auto put_word = [&out](uint32_t value) {
        // Copies the word as it lies in memory, so the bytes are in the host's own order.
        const auto *raw = reinterpret_cast<const uint8_t *>(&value);
        out.insert(out.end(), raw, raw + sizeof(value));
    };
    for (int i = 0; i < command.payload.count; ++i) {
        const ItemInfo &item = command.payload.items[i];
        switch (item.kind) {
            case ItemKind::kBlock: {
                // at() throws std::out_of_range when the values hold fewer blocks than the command
                // has items, so values must come from the matching parser or be filled likewise.
                const Bytes &content = values.blocks.at(block++);
                // The length comes before the content and includes the NUL of a terminated block:
                // "ab" as a path is announced as 3.
                put_word(static_cast<uint32_t>(content.size() + (item.terminated ? 1 : 0)));
                out.insert(out.end(), content.begin(), content.end());
                if (item.terminated) out.push_back(0);
                break;
            }
            case ItemKind::kWord: put_word(values.words.at(word++)); break;
            case ItemKind::kRecord: {
                // A record item always means values.navigation, whatever the item's name; a
                // command sending another record would need its own case here.
                const auto *raw = reinterpret_cast<const uint8_t *>(&values.navigation);
                out.insert(out.end(), raw, raw + item.size);
                break;
            }
            // Other kinds have no source in the values and become zeros of their fixed width,
            // which keeps later items at their offsets. The payload lists above hold only blocks,
            // words and the navigation record.
            default: out.resize(out.size() + fixed_width(item), 0); break;
        }
    }
    return out;
}

}  // namespace zvt_tools
