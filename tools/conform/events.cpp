// The events group: each command's event with its whole payload, and nothing but whole events after
// it. The subscription and the injection are in streams.cpp.
#include "kit.h"

#include <errno.h>

namespace zvtctl {

// Sends the command on the library connection, then reads events until the one the table names for
// it comes. The response and the event share one timeout_, counted from just before the send. A
// path that ends early reports its own skip or failure and returns, so one call adds at most one
// result.
void Kit::test_event(const CommandInfo &command) {
    const EventInfo &event = *zvt_tools::find_event(command.event);
    Check c = check("events", command.name);
    c.expected = "OK, then " + describe_event(event) + " within " + seconds_text(timeout_);
    if (command.number == ZVTE_CMD_VERIFY_USER) {
        c.expected += " (ZVTE_CB_AUTHENTICATED_INFO events may come before it)";
    }
    if (connection("events") == nullptr) {
        skip(c, no_connection());
        return;
    }
    Reply reply;
    bool timed_out = false;
    double ms = 0;
    const Clock::time_point start = Clock::now();
    const int status = static_cast<int>(send(command, &timed_out, &reply, &ms));
    // Both entries go in now because the time of the event is not known yet. A path without the
    // event takes its entry out again, so the placeholder 0 is not reported as a measurement.
    c.timings = {{"event_ms", 0}, {"response_ms", ms}};
    if (status != 0 || timed_out) {
        c.timings.pop_back();
        c.timings.front() = {"response_ms", ms};
        if (status == -EOPNOTSUPP && !timed_out && zvt_tools::may_be_unsupported(command)) {
            skip(c, "the daemon answers NOT_SUPPORTED; a daemon may leave it out");
        } else {
            // -EOPNOTSUPP and -EIO stand for a whole response, after which the channel can serve
            // the next check. After another status part of a response may still be under way, so
            // the connection must be replaced.
            if (status != -EOPNOTSUPP && status != -EIO) dirty_ = true;
            fail(c, std::string(command.name) + ": " + outcome(status, timed_out) +
                        (timed_out || status == -EIO ? " (see commands." + std::string(command.name) + ")" : ""));
        }
        return;
    }
    for (int n = 0;; ++n) {
        // With a timeout of 5 s and 4200 ms gone, 0.8 s are left. The floor of 1 ms lets an event
        // that is already queued be read after a slow response.
        const double left = timeout_ - elapsed_ms(start) / 1000;
        const EventRead r = read_event(left > 0.001 ? left : 0.001);
        if (!r.complete()) {
            c.timings.erase(c.timings.begin());
            fail(c, r.describe(timeout_));
            return;
        }
        if (r.word == command.event) {
            c.timings.front().second = elapsed_ms(start);
            if (command.event == ZVTE_CB_GETSENSORDIMENSIONSRESULT) {
                width_ = static_cast<uint32_t>(r.values[0]);
                height_ = static_cast<uint32_t>(r.values[1]);
                if (width_ == 0 || height_ == 0) {
                    fail(c, r.describe(timeout_) + ": a sensor without pixels");
                    // Both go back to 0, the value for unknown dimensions, so that half a size is
                    // not kept.
                    width_ = height_ = 0;
                    return;
                }
            }
            c.result = Result::kPass;
            // Must run before add(), since it can still turn the pass into a failure.
            settle_events(c);
            add(c);
            return;
        }
        // n equals the number of events passed over so far, so 16 of them (n from 0 to 15) are
        // accepted and a 17th fails the check.
        if (command.number == ZVTE_CMD_VERIFY_USER && r.word == ZVTE_CB_AUTHENTICATED_INFO &&
            n < 16) {
            continue;
        }
        c.timings.erase(c.timings.begin());
        fail(c, r.describe(timeout_));
        return;
    }
}

void Kit::events() {
    test_event(*zvt_tools::find_command(ZVTE_CMD_GET_SENSOR_DIMENSIONS));
    int count = 0;
    const CommandInfo *all = zvt_tools::commands(&count);
    for (int i = 0; i < count; ++i) {
        if (zvt_tools::is_test_result_event(all[i].event)) test_event(all[i]);
    }
    test_event(*zvt_tools::find_command(ZVTE_CMD_VERIFY_USER));
    test_event(*zvt_tools::find_command(ZVTE_CMD_IS_USER_ID_VALID));
    subscription();
    injection();
    // Closing the connection discards events still queued on it, so the next group does not read
    // them as its own.
    drop();
}

}  // namespace zvtctl
