/*
 * Carries out the exchanges with the daemon and turns their results into exit codes. Each blocking
 * call sits between waits_.arm() and waits_.disarm(), so that a signal or the time limit can
 * cancel it. A nonzero status then goes to fail(), which asks waits_ for the real reason before it
 * blames the daemon. Failures are reported here, so callers just pass the code on.
 */
#include "runner.h"

#include <errno.h>
#include <signal.h>

#include "protocol.h"
#include "text.h"

namespace zvtctl {

void report_event(Report &report, const ReceivedEvent &event, bool field_lines) {
    report.event(zvt_tools::event_name(event.word), event.word, event.fields, field_lines);
}

int Runner::command(const zvt_tools::CommandInfo &command, zvt_tools::CommandValues *values,
                    const std::function<std::vector<Field>()> &fields) {
    const char *name = command.name;
    const uint32_t number = command.number;
    waits_.arm();
    const int status = static_cast<int>(command.send(connection_, values));
    waits_.disarm();
    if (status != 0) {
        report_.reply(name, number, status);
        return fail(status, name, std::string("waiting for the response to ") + name);
    }
    // fields is called only after success, because it reads the reply that send() has left in
    // *values.
    report_.reply(name, number, status, fields ? fields() : std::vector<Field>());
    return kExitOk;
}

int Runner::await(int32_t word, ReceivedEvent *event) {
    const std::string wanted = zvt_tools::event_name(word);
    for (;;) {
        waits_.arm();
        const int status = read_event(connection_, event);
        waits_.disarm();
        if (status != 0) return fail(status, "waiting for " + wanted, "waiting for " + wanted);
        if (!event->known) {
            return fail_plain("unknown event word " + std::to_string(event->word) +
                              " while waiting for " + wanted +
                              "; its payload is unknown, so the event channel cannot be followed");
        }
        if (event->word == word) return kExitOk;
        // Another known event may come first; it is reported and the wait goes on.
        report_event(report_, *event);
    }
}

int Runner::await_and_report(int32_t word) {
    ReceivedEvent event;
    const int code = await(word, &event);
    if (code == kExitOk) report_event(report_, event);
    return code;
}

// The signal is tested first, then the time limit, and the status last, since a cancelled call
// also returns a nonzero status. SIGINT, number 2, gives kExitSignalBase + 2.
int Runner::fail(int status, const std::string &subject, const std::string &activity) {
    if (const int signal_number = waits_.signal_number()) {
        // The -EINTR of our own cancel is no status of the daemon's: none is named.
        report_.fail(std::string("interrupted by ") + zvt_tools::signal_name(signal_number) +
                     " while " + activity);
        return kExitSignalBase + signal_number;
    }
    if (waits_.timed_out()) {
        report_.fail("timed out after " + zvt_tools::seconds_text(waits_.timeout_seconds()) +
                     " while " + activity);
        return kExitTimedOut;
    }
    report_.fail(subject + " failed with " + zvt_tools::status_name(status) + ": " +
                     zvt_tools::status_meaning(status),
                 status);
    return kExitFailed;
}

int Runner::cleanup(const zvt_tools::CommandInfo &command, bool quiet) {
    const char *name = command.name;
    zvt_tools::CommandValues values;
    // Taken before the first attempt, so that only an -EINTR left over from an earlier cancel
    // leads to a second one. When Ctrl-C first arrives during this stop, was_cancelled is false
    // and the command is not repeated.
    const bool was_cancelled = cancelled();
    waits_.arm();
    auto send = [&] { return static_cast<int>(command.send(connection_, &values)); };
    int status = send();
    if (status == -EINTR && was_cancelled) status = send();
    waits_.disarm();
    report_.reply(name, command.number, status);
    if (status == 0) return kExitOk;
    // The reply line already shows the status; a second failure message would only follow the one
    // that ended the run.
    if (quiet) return kExitFailed;
    return fail(status, name, std::string("waiting for the response to ") + name);
}

int Runner::fail_file(const std::string &message) {
    report_.fail(message);
    return kExitFile;
}

int Runner::fail_plain(const std::string &message) {
    report_.fail(message);
    return kExitFailed;
}

}  // namespace zvtctl
