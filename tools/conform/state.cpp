// The state group: a navigation configuration written and read back, then put back as it was.
#include "kit.h"

#include <errno.h>
#include <string.h>

#include "records.h"

namespace zvtctl {

// Reads the configuration, writes a changed copy, reads it again and compares, then writes the
// original back. send() takes no payload argument, so the configuration to write is placed in
// navigation_ before each write.
void Kit::state() {
    Check c = check("state", "navigation-config");
    c.expected = "a navigation configuration written with config-navigation is read back "
                 "equal by get-navigation-config";
    if (connection("state") == nullptr) {
        skip(c, no_connection());
        return;
    }
    const CommandInfo &get = *zvt_tools::find_command(ZVTE_CMD_GET_NAVIGATION_CONFIG);
    const CommandInfo &set = *zvt_tools::find_command(ZVTE_CMD_CONFIG_NAVIGATION);
    Reply original;
    bool timed_out = false;
    double get_ms = 0, set_ms = 0;
    int status = static_cast<int>(send(get, &timed_out, &original, &get_ms));
    if (status != 0 || timed_out) {
        if (status != -EIO) dirty_ = true;
        fail(c, "reading the configuration: get-navigation-config: " + outcome(status, timed_out));
        return;
    }
    // A few fields changed within their ordinary ranges.
    zvte_navigation_config changed = original.navigation;
    // Flipping the lowest bit turns 0 into 1 and 1 into 0, so the copy differs from what the
    // daemon held and a write that had no effect shows up in the comparison.
    changed.flip_x ^= 1;
    changed.disable_y ^= 1;
    changed.direction_threshold_x += 1;
    changed.single_click_time_max += 10;
    navigation_ = changed;
    Reply unused;
    status = static_cast<int>(send(set, &timed_out, &unused, &set_ms));
    if (status != 0 || timed_out) {
        if (status != -EIO) dirty_ = true;
        // The write failed, so the changed values must not stay behind in navigation_.
        navigation_ = original.navigation;
        fail(c, "writing the configuration: config-navigation: " + outcome(status, timed_out));
        return;
    }
    Reply back;
    status = static_cast<int>(send(get, &timed_out, &back, &get_ms));
    // get_ms now holds the second read, as the first value was overwritten. write_ms comes first
    // and so counts as the response time.
    c.timings = {{"write_ms", set_ms}, {"read_ms", get_ms}};
    if (status != 0 || timed_out) {
        if (status != -EIO) dirty_ = true;
        fail(c, "reading it back: get-navigation-config: " + outcome(status, timed_out));
    } else if (memcmp(&back.navigation, &changed, sizeof(changed)) != 0) {
        const auto wrote = zvt_tools::navigation_fields(changed);
        const auto read = zvt_tools::navigation_fields(back.navigation);
        std::string differences;
        // Both lists come from the same function, so equal indexes mean the same field.
        for (size_t i = 0; i < wrote.size(); ++i) {
            if (wrote[i].value == read[i].value) continue;
            differences += (differences.empty() ? "" : ", ") + wrote[i].name + " written " +
                           wrote[i].value + ", read " + read[i].value;
        }
        fail(c, "read back differently: " + differences);
    } else {
        pass(c);
    }
    // Put the daemon's own configuration back.
    navigation_ = original.navigation;
    // Runs after a match and after a mismatch alike. Its outcome is ignored because the check
    // already has its verdict.
    if (!dirty_) send(set, &timed_out, &unused, &set_ms);
    drop();
}

}  // namespace zvtctl
