/*
 * Connects textual command arguments to the zvte library. The parse functions check the arguments
 * and fill a CommandValues, or set a usage error and return false; the call functions take their
 * input from the same object and store results there. The two sides agree only by slot: for
 * example, blocks[0] holds the user id and blocks[1] the label. The call functions index blocks
 * and words without checking their size, so a matching parse must have succeeded first.
 */
#include "command_calls.h"

#include <stdint.h>

#include "records.h"

namespace zvt_tools {
namespace calls {
namespace {

uint32_t size_of(const Bytes &bytes) { return static_cast<uint32_t>(bytes.size()); }

// Only these exact lower-case spellings count; for other text, *flag keeps its value.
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

// " ('hex:zz' is no hex: an even number of hexadecimal digits after hex:)", for a usage error.
std::string bad_hex(const std::string &arg) {
    return " ('" + arg + "' is no hex: an even number of hexadecimal digits after hex:)";
}

// No NUL is appended, so users must pass the size along or build a terminated copy, as
// legacy_db_upgrade does.
Bytes text_bytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

}  // namespace

int64_t verify_user(zvte_connection *c, CommandValues *v) {
    // An empty label is still a string.
    const char *label =
        v->blocks[1].empty() ? "" : reinterpret_cast<const char *>(v->blocks[1].data());
    return zvte_send_verify_user(c, v->blocks[0].data(), size_of(v->blocks[0]), label,
                                 size_of(v->blocks[1]));
}

int64_t is_user_id_valid(zvte_connection *c, CommandValues *v) {
    return zvte_send_is_user_id_valid(c, v->blocks[0].data(), size_of(v->blocks[0]));
}

// The flag word: bit 0 the first flag, bit 1 the second.
int64_t capture(zvte_connection *c, CommandValues *v) {
    return zvte_send_capture(c, v->words[0] & 1, (v->words[0] >> 1) & 1);
}

int64_t set_navigation_enabled(zvte_connection *c, CommandValues *v) {
    return zvte_send_set_navigation_enabled(c, static_cast<int>(v->words[0]));
}

// Sends v->navigation alone. Edits collected in v->changes have no effect unless they were applied
// to that struct beforehand.
int64_t config_navigation(zvte_connection *c, CommandValues *v) {
    return zvte_send_config_navigation(c, &v->navigation);
}

// Fills the same struct that config_navigation sends, so a read followed by a write can share one
// CommandValues.
int64_t get_navigation_config(zvte_connection *c, CommandValues *v) {
    return zvte_get_navigation_config(c, &v->navigation);
}

int64_t get_sensor_info(zvte_connection *c, CommandValues *v) {
    return zvte_get_sensor_info(c, &v->sensor);
}

int64_t legacy_db_pre_upgrade(zvte_connection *c, CommandValues *) {
    return zvte_legacy_db_pre_upgrade(c);
}

// The path goes as a C string: the library sends it with its NUL.
int64_t legacy_db_upgrade(zvte_connection *c, CommandValues *v) {
    const std::string path(v->blocks[1].begin(), v->blocks[1].end());
    // Goes in as the number of slots in finger_ids. Whatever the library leaves there is kept in
    // finger_id_count, also when the status is an error; the vector itself keeps its full size.
    uint32_t count = static_cast<uint32_t>(v->finger_ids.size());
    const int status = zvte_legacy_db_upgrade(c, v->blocks[0].data(), size_of(v->blocks[0]),
                                              static_cast<int32_t>(v->words[0]), path.c_str(),
                                              v->finger_ids.data(), &count);
    v->finger_id_count = count;
    return status;
}

bool parse_verify(const Arguments &args, CommandValues *values, std::string *error) {
    Bytes user;
    if (args.empty() || args.size() > 2) {
        *error = "expects USER_ID [LABEL]";
        return false;
    }
    if (!parse_bytes(args[0], &user)) {
        *error = "expects USER_ID [LABEL]" + bad_hex(args[0]);
        return false;
    }
    // Stored only after every check has passed. The default label applies when the argument is
    // absent; an explicit empty one stays empty.
    values->blocks = {user, text_bytes(args.size() == 2 ? args[1] : "zvtctl")};
    return true;
}

bool parse_user_id(const Arguments &args, CommandValues *values, std::string *error) {
    Bytes user;
    if (args.size() != 1) {
        *error = "expects USER_ID";
        return false;
    }
    if (!parse_bytes(args[0], &user)) {
        *error = "expects USER_ID" + bad_hex(args[0]);
        return false;
    }
    values->blocks = {user};
    return true;
}

bool parse_capture(const Arguments &args, CommandValues *values, std::string *error) {
    bool first = false, second = false;
    // Without arguments both flags stay false and the word is 0.
    if (args.empty() || (args.size() == 2 && parse_flag(args[0], &first) &&
                         parse_flag(args[1], &second))) {
        // Packs the flags as capture unpacks them: "0 1" gives 2, from which capture passes 0 and
        // 1.
        values->words = {(first ? 1u : 0u) | (second ? 2u : 0u)};
        return true;
    }
    *error = "expects no arguments or FIRST SECOND (each 0 or 1)";
    return false;
}

bool parse_navigation_changes(const Arguments &args, CommandValues *values,
                              std::string *error) {
    if (args.empty()) {
        *error = "expects FIELD=VALUE...";
        return false;
    }
    for (const std::string &arg : args) {
        std::string field, text;
        int64_t value;
        // A scratch struct: setting the field on it shows whether the name exists, without
        // touching the values to be sent.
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
        // Changes are added as they are parsed, so after a false return the earlier ones are still
        // in the list. A field given twice is kept twice, in order.
        values->changes.emplace_back(field, static_cast<int32_t>(value));
    }
    return true;
}

bool parse_navigation_enabled(const Arguments &args, CommandValues *values,
                              std::string *error) {
    bool enabled = false;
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
    // Tested first so that bad hex gets its own message, and only with a valid argument count; a
    // wrong count falls through to the general message below.
    if (args.size() >= 3 && args.size() <= 4 && !parse_bytes(args[0], &data)) {
        *error = "expects DATA VALUE STRING [CAPACITY]" + bad_hex(args[0]);
        return false;
    }
    if (args.size() < 3 || args.size() > 4 ||
        !parse_integer(args[1], INT32_MIN, INT32_MAX, &value) ||
        (args.size() == 4 && !parse_integer(args[3], 0, 4096, &capacity))) {
        *error = "expects DATA VALUE STRING [CAPACITY] (CAPACITY from 0 to 4096, default 5)";
        return false;
    }
    values->blocks = {data, text_bytes(args[2])};
    // The cast keeps the bit pattern: -1 is stored as 0xFFFFFFFF, and legacy_db_upgrade casts it
    // back to -1.
    values->words = {static_cast<uint32_t>(value)};
    // The vector's size carries the capacity to legacy_db_upgrade: five zeroed slots by default,
    // none for a capacity of 0.
    values->finger_ids.assign(static_cast<size_t>(capacity), 0);
    return true;
}

}  // namespace calls
}  // namespace zvt_tools
