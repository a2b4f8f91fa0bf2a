// The state group: a navigation configuration written reads back equal; the daemon's own goes
// back.
#include <string.h>

#include "kit.h"

namespace zvtctl {
namespace kit {

namespace {

std::string differences(const Record &record, const Bytes &wrote, const Bytes &read) {
    const std::vector<Field> a = record_fields(record, wrote.data());
    const std::vector<Field> b = record_fields(record, read.data());
    std::string out;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].value != b[i].value) {
            out += (out.empty() ? "" : ", ") + a[i].name + " written " + a[i].value + ", read " +
                   b[i].value;
        }
    }
    return out;
}

}  // namespace

void Kit::state() {
    Check c("state", "navigation-config",
            "a navigation configuration written with config-navigation is read back equal by "
            "get-navigation-config");
    if (connection("state") == nullptr) return skip(c, no_connection());
    const Command &get = *find_command(ZVTE_CMD_GET_NAVIGATION_CONFIG);
    const Command &set = *find_command(ZVTE_CMD_CONFIG_NAVIGATION);
    const Sent original = send(get);
    if (!sent_ok(c, "reading the configuration: get-navigation-config", original)) return;
    if (navigation_.empty()) navigation_ = original.reply[0].bytes;
    // A few fields changed within their ordinary ranges.
    zvte_navigation_config config;
    memcpy(&config, navigation_.data(), sizeof(config));
    config.flip_x ^= 1;
    config.disable_y ^= 1;
    config.direction_threshold_x += 1;
    config.single_click_time_max += 10;
    const auto *raw = reinterpret_cast<const uint8_t *>(&config);
    const Bytes changed(raw, raw + sizeof(config));
    const Sent written = send(set, changed);
    if (sent_ok(c, "writing the configuration: config-navigation", written)) {
        const Sent back = send(get);
        c.timings = {{"write_ms", written.ms}, {"read_ms", back.ms}};
        if (sent_ok(c, "reading it back: get-navigation-config", back)) {
            const std::string changes =
                differences(*get.reply[0].record, changed, back.reply[0].bytes);
            judge(c, changes.empty() ? "" : "read back differently: " + changes);
        }
    }
    // The daemon's own configuration goes back (restore() tries again).
    if (!dirty_) send(set, navigation_);
    drop();
}

}  // namespace kit
}  // namespace zvtctl
