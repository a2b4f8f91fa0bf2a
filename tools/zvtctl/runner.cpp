#include "runner.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>

#include "protocol.h"

namespace zvtctl {

const std::vector<ExitInfo> &exit_codes() {
    static const std::vector<ExitInfo> kCodes = {
        {kExitOk, "0", "ok", "success"},
        {kExitFailed, "1", "daemon-failure", "a command or event failed (status named)"},
        {kExitUsage, "2", "usage", "usage error; nothing was sent"},
        {kExitNoConnection, "3", "no-connection", "no daemon at the socket"},
        {kExitTimedOut, "4", "timeout", "a wait outlasted --timeout"},
        {kExitBusy, "5", "daemon-busy", "the daemon took no connection until --timeout"},
        {kExitFile, "6", "file", "a file to read or write: unreadable, no image,"},
        {-1, "", "", "wrong size, or frames that would be overwritten"},
        {kExitSignalBase + SIGINT, "130", "interrupted", "Ctrl-C (SIGINT); 143 for SIGTERM"},
    };
    return kCodes;
}

const char *exit_reason(int code) {
    if (code > kExitSignalBase) return "interrupted";
    for (const ExitInfo &info : exit_codes()) {
        if (info.code == code) return info.reason;
    }
    return "daemon-failure";
}

void report_event(Report &report, const ReceivedEvent &event) {
    report.event(zvt_tools::event_name(event.word), event.word, event.fields);
}

int Runner::command(uint32_t number, const std::function<int()> &call,
                    const std::function<std::vector<Field>()> &fields) {
    const char *name = zvt_tools::find_command(number)->name;
    waits_.arm();
    const int status = call();
    waits_.disarm();
    if (status != 0) {
        report_.reply(name, number, status);
        return fail(status, name, std::string("waiting for the response to ") + name);
    }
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
        report_event(report_, *event);
    }
}

int Runner::await_and_report(int32_t word) {
    ReceivedEvent event;
    const int code = await(word, &event);
    if (code == kExitOk) report_event(report_, event);
    return code;
}

int Runner::fail(int status, const std::string &subject, const std::string &activity) {
    if (const int signal_number = waits_.signal_number()) {
        report_.fail(std::string("interrupted by ") +
                         (signal_number == SIGINT ? "SIGINT" : "SIGTERM") + " while " + activity,
                     status);
        return kExitSignalBase + signal_number;
    }
    if (waits_.timed_out()) {
        char seconds[32];
        snprintf(seconds, sizeof(seconds), "%g", waits_.timeout_seconds());
        report_.fail(std::string("timed out after ") + seconds + " s while " + activity, status);
        return kExitTimedOut;
    }
    report_.fail(subject + " failed with " + zvt_tools::status_name(status) + ": " +
                     zvt_tools::status_meaning(status),
                 status);
    return kExitFailed;
}

int Runner::cleanup(uint32_t number, const std::function<int()> &call, bool quiet) {
    const char *name = zvt_tools::find_command(number)->name;
    const bool was_cancelled = cancelled();
    waits_.arm();
    int status = call();
    if (status == -EINTR && was_cancelled) status = call();
    waits_.disarm();
    report_.reply(name, number, status);
    if (status == 0) return kExitOk;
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
