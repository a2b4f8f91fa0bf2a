// The tools' one JSON writer: members of an object added in order, every string through
// json_string (valid UTF-8, control characters escaped).
#ifndef ZVT_TOOLS_JSON_H
#define ZVT_TOOLS_JSON_H

#include <stdint.h>

#include <string>
#include <vector>

namespace zvt_tools {

class JsonObject {
public:
    JsonObject &add(const char *key, const std::string &value);
    JsonObject &add(const char *key, const char *value);  // null for nullptr
    JsonObject &add(const char *key, uint64_t value);
    JsonObject &add(const char *key, int64_t value);
    JsonObject &add(const char *key, int value) { return add(key, static_cast<int64_t>(value)); }
    JsonObject &add(const char *key, uint32_t value) {
        return add(key, static_cast<uint64_t>(value));
    }
    JsonObject &add(const char *key, bool value);
    // A member whose value is JSON already (an object, an array, a number).
    JsonObject &add_raw(const char *key, const std::string &json);
    // Appends the members of another object.
    JsonObject &merge(const JsonObject &other);
    std::string str() const { return "{" + members_ + "}"; }
    bool empty() const { return members_.empty(); }

private:
    void key(const char *name);
    std::string members_;
};

// A JSON array of values that are JSON already.
std::string json_array(const std::vector<std::string> &values);

}  // namespace zvt_tools

#endif  // ZVT_TOOLS_JSON_H
