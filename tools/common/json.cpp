/*
 * Builds the members of a JSON object as one growing string: each add writes the quoted name and
 * then its value, and returns the object so that calls can be chained.
 */
#include "json.h"

#include "text.h"

namespace zvt_tools {

// The comma depends on earlier members, so each call must be followed by exactly one value.
void JsonObject::key(const char *name) {
    if (!members_.empty()) members_ += ",";
    members_ += json_string(name) + ":";
}

JsonObject &JsonObject::add(const char *name, const std::string &value) {
    key(name);
    members_ += json_string(value);
    return *this;
}

JsonObject &JsonObject::add(const char *name, const char *value) {
    key(name);
    // A null pointer becomes the bare JSON null, not a quoted string.
    members_ += value == nullptr ? "null" : json_string(value);
    return *this;
}

JsonObject &JsonObject::add(const char *name, uint64_t value) {
    key(name);
    members_ += std::to_string(value);
    return *this;
}

JsonObject &JsonObject::add(const char *name, int64_t value) {
    key(name);
    members_ += std::to_string(value);
    return *this;
}

JsonObject &JsonObject::add(const char *name, bool value) {
    key(name);
    members_ += value ? "true" : "false";
    return *this;
}

// The text goes in unquoted and unchecked, so it must already be valid JSON.
JsonObject &JsonObject::add_raw(const char *name, const std::string &json) {
    key(name);
    members_ += json;
    return *this;
}

// Names are not compared, so one present in both objects appears twice.
JsonObject &JsonObject::merge(const JsonObject &other) {
    if (!other.members_.empty()) members_ += (members_.empty() ? "" : ",") + other.members_;
    return *this;
}

// The elements must be JSON text already: 1 and "a" with its quotes give [1,"a"], and no values
// give [].
std::string json_array(const std::vector<std::string> &values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) out += (i == 0 ? "" : ",") + values[i];
    return out + "]";
}

}  // namespace zvt_tools
