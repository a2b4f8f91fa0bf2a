// What zvtctl prints, the steps of a subcommand, and the connection to the daemon.
#include <android/log.h>
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "clock.h"
#include "socket_path.h"
#include "zvtctl.h"

namespace zvtctl {

Report::Report(bool json, const std::string &subcommand, bool stream)
    : json_(json), stream_(stream), subcommand_(subcommand) {}

void Report::add(const std::string &record) {
    if (!stream_) return records_.push_back(record);
    zvt_tools::print(record + "\n");
    ++streamed_;
}

void Report::reply(const Command &command, int status, const std::vector<Field> &fields) {
    if (json_) {
        JsonObject record;
        record.add("type", "reply")
            .add("command", command.name)
            .add("number", command.word)
            .add("status", status)
            .add("status_name", zvt_tools::status_name(status));
        if (!fields.empty()) record.raw("fields", zvt_tools::fields_json(fields));
        return add(record.str());
    }
    std::string text = std::string(command.name) + ": " + zvt_tools::status_name(status) + "\n";
    for (const Field &field : fields)
        text += "  " + field.name + ": " + zvt_tools::field_text(field) + "\n";
    zvt_tools::print(text);
}

void Report::event(const Frame &frame, const std::vector<Field> &fields, bool field_lines) {
    const std::string name = frame.event->constant;
    if (json_) {
        return add(JsonObject()
                       .add("type", "event")
                       .add("event", name)
                       .add("word", frame.word)
                       .raw("fields", zvt_tools::fields_json(fields))
                       .str());
    }
    std::string text = "event " + name + (field_lines ? ":\n" : "");
    for (size_t i = 0; i < fields.size(); ++i) {
        const std::string value = zvt_tools::field_text(fields[i]);
        text += field_lines ? "  " + fields[i].name + ": " + value + "\n"
                            : (i == 0 ? ": " : ", ") + fields[i].name + " " + value;
    }
    zvt_tools::print(field_lines ? text : text + "\n");
}

void Report::fail(const std::string &message, const int *status) {
    zvt_tools::tell("zvtctl: " + message + "\n");
    if (failed_) return;
    failed_ = true;
    error_ = message;
    has_status_ = status != nullptr;
    if (has_status_) status_ = *status;
}

void Report::fail_usage(const std::string &message, const std::string &hint) {
    zvt_tools::tell("zvtctl: " + message + " (" + hint + ")\n");
    if (!failed_) error_ = message;
    failed_ = true;
}

void Report::note(const std::string &text) {
    if (!json_) zvt_tools::print(text + "\n");
}

void Report::notice(const std::string &text) {
    if (!json_ && !zvt_tools::standard_error().write("zvtctl: " + text + "\n"))
        zvt_tools::request_stop();
}

int Report::finish(int code) {
    if (!json_) return code;
    JsonObject extra;
    extra.add("subcommand", subcommand_.empty() ? nullptr : subcommand_.c_str());
    JsonObject document = zvt_tools::outcome_document("zvtctl", code, extra);
    document.raw("records", zvt_tools::json_array(records_));
    if (stream_) document.add("streamed", streamed_);
    if (failed_) document.add("error", error_);
    if (has_status_)
        document.add("status", status_).add("status_name", zvt_tools::status_name(status_));
    zvt_tools::print(document.str() + "\n");
    return code;
}

std::vector<Field> fields_of(const std::vector<Value> &values) {
    std::vector<Field> fields;
    for (const Value &value : values) zvt_tools::add_fields(value, &fields);
    return fields;
}

int Runner::bounded(zvte_socket_t *endpoint, const std::function<int()> &call, unsigned ends_at) {
    zvt_tools::Deadline deadline(endpoint, options_.timeout_seconds, ends_at);
    const int status = call();
    timed_out_ = timed_out_ || deadline.passed();
    return status;
}

int Runner::command(const Command &command, const Request &request, std::vector<Value> *reply,
                    const std::vector<Field> *shown, bool quiet) {
    std::vector<Value> own;
    std::vector<Value> &values = reply != nullptr ? *reply : own;
    int64_t result = 0;
    const int status = bounded(connection_->command_endpoint, [&] {
        result = zvt_tools::library_call(connection_, command, request.payload, &values,
                                         request.capacity);
        // The pre-upgrade value is judged by its subcommand.
        return command.word == ZVTE_CMD_LEGACY_DB_PRE_UPGRADE ? 0 : static_cast<int>(result);
    });
    const std::string activity = std::string("waiting for the response to ") + command.name;
    // A wait that a stop or the timeout cut short has no reply to report.
    if (status != 0 && cancelled()) return fail(status, command.name, activity);
    const std::vector<Field> fields = status != 0 || quiet ? std::vector<Field>()
                                      : shown != nullptr   ? *shown
                                                           : fields_of(values);
    report_.reply(command, status, fields);
    return status == 0 ? kExitOk : fail(status, command.name, activity);
}

int Runner::next_event(Frame *event, bool bounded_wait) {
    if (!bounded_wait) {
        zvt_tools::Deadline stop_only(connection_->event_endpoint, 0);
        return zvt_tools::read_library_event(connection_, event);
    }
    return zvt_tools::read_library_event(connection_, event, [&](const std::function<int()> &call) {
        return bounded(connection_->event_endpoint, call);
    });
}

int Runner::await(uint32_t word, Frame *event) {
    const std::string wanted = "waiting for " + std::string(zvt_tools::find_event(word)->constant);
    for (;;) {
        const int status = next_event(event, true);
        if (status != 0) return fail(status, wanted, wanted);
        if (event->unknown) {
            report_.fail("unknown event word " + std::to_string(event->word) + " while " + wanted +
                         "; its payload is unknown, so the event channel cannot be followed");
            return kExitFailed;
        }
        if (event->word == word) return kExitOk;
        report_.event(*event, fields_of(event->items));
    }
}

int Runner::await_and_report(uint32_t word) {
    Frame event;
    const int code = await(word, &event);
    if (code == kExitOk) report_.event(event, fields_of(event.items));
    return code;
}

int Runner::fail(int status, const std::string &subject, const std::string &activity) {
    // An output that failed: its message comes once, at the end.
    if (zvt_tools::standard_output().error() != 0 || zvt_tools::standard_error().error() != 0) return kExitFile;
    if (const int signal_number = zvt_tools::stop_signal()) {
        // The -EINTR of its own cancel is no status of the daemon's: none is named.
        report_.fail("interrupted by " + zvt_tools::signal_name(signal_number) + " while " +
                     activity);
        return kExitSignalBase + signal_number;
    }
    if (timed_out_) {
        report_.fail(
            "timed out after " +
            zvt_tools::format_time(options_.timeout_seconds, zvt_tools::TimeStyle::kSeconds) +
            " while " + activity);
        return kExitTimedOut;
    }
    report_.fail(subject + " failed with " + zvt_tools::status_name(status) + ": " +
                     zvt_tools::status_meaning(status),
                 &status);
    return kExitFailed;
}

int Runner::stop_after(uint32_t stop, int code) {
    const Command &command = *zvt_tools::find_command(stop);
    // A further stop signal still ends it.
    const unsigned ends_at = zvt_tools::stop_count() + 1;
    auto send = [&] {
        std::vector<Value> reply;
        return static_cast<int>(zvt_tools::library_call(connection_, command, {}, &reply));
    };
    const bool cancelled = code != kExitOk;
    int status = bounded(connection_->command_endpoint, send, ends_at);
    if (status == -EINTR && cancelled && zvt_tools::stop_count() < ends_at) {
        status = bounded(connection_->command_endpoint, send, ends_at);
    }
    report_.reply(command, status);
    if (status == 0 || code != kExitOk) return code;
    return fail(status, command.name, std::string("waiting for the response to ") + command.name);
}

namespace {

// Why zvte_connect() failed, as far as errno tells.
std::string connect_failure(int error, const std::string &path) {
    struct stat info;
    switch (error) {
        case EACCES:
            return std::string(strerror(error)) +
                   " (something is there, but this user may not connect to it)";
        case EPERM: return "the daemon runs as a user the library does not trust";
        case EPROTOTYPE:
            return "the daemon passed something other than a stream socket as the event channel";
        case ECONNREFUSED:
            if (lstat(path.c_str(), &info) == 0 && !S_ISSOCK(info.st_mode)) return "not a socket";
            return strerror(error);
        case ENOENT:
        case ENOTDIR:
        case ENOMEM: return strerror(error);
        default: return "the daemon did not pass the event channel";
    }
}

// Connects, trying again every 20 ms while the daemon's listen queue is full, until --timeout or
// a stop. A daemon that closes before passing the event channel while its queue stays full is
// busy too: a tracer in front of a busy daemon turns its client away so. kExitOk, or the failure's
// exit code with the report telling why.
int connect_daemon(const GlobalOptions &options, bool bare, Report &report,
                   zvte_connection **connection) {
    const std::string &path = options.socket_path;
    const std::string seconds =
        zvt_tools::format_time(options.timeout_seconds, zvt_tools::TimeStyle::kSeconds);
    zvt_tools::Deadline deadline(nullptr, options.timeout_seconds);
    int error = 0;
    bool busy = false;
    for (;;) {
        if (!busy || !deadline.passed()) {
            errno = 0;
            *connection = bare ? nullptr : zvte_connect(path.c_str());
            // A daemon that closes, or sends its byte without a descriptor, leaves errno 0.
            error = bare                     ? -zvt_tools::probe_socket(path)
                    : *connection != nullptr ? 0
                    : errno != 0             ? errno
                                             : EPROTO;
            if (error == 0) return kExitOk;
            busy = error == EAGAIN || (error == EPROTO && zvt_tools::probe_socket(path) == -EAGAIN);
        }
        if (zvt_tools::stop_count() > 0) {
            if (zvt_tools::stop_signal() == 0) return kExitFile;
            report.fail("interrupted by " + zvt_tools::signal_name(zvt_tools::stop_signal()) +
                        " while connecting to the daemon at " + path);
            return kExitSignalBase + zvt_tools::stop_signal();
        }
        if (deadline.passed() && busy) {
            report.fail("daemon busy: " + path + " took no connection within " + seconds +
                        " (its listen queue is full)");
            return kExitBusy;
        }
        if (deadline.passed()) {
            report.fail("timed out after " + seconds + " while connecting to the daemon at " +
                        path + " (is it serving another client?)");
            return kExitTimedOut;
        }
        if (!busy) break;
        const timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    report.fail("cannot connect to the daemon at " + path + ": " + connect_failure(error, path));
    return kExitNoConnection;
}

}  // namespace

int run_subcommand(const CommandLine &line) {
    const Subcommand &subcommand = *line.subcommand;
    if (subcommand.reach == Subcommand::Reach::kOwn) return subcommand.own(line);
    Request request;
    request.command = subcommand.command;
    std::string error;
    const int parsed = subcommand.parse(line, &request, &error);
    Report report(line.global.json, line.named, subcommand.streams);
    if (parsed == kExitUsage) {
        report.fail_usage(subcommand.name + " " + error,
                          "see 'zvtctl help " + subcommand.name + "'");
        return report.finish(parsed);
    }
    if (parsed != kExitOk) {
        report.fail(error);
        return report.finish(parsed);
    }
    // The library reports its failures to the platform log; zvtctl says them in plain words.
    __android_log_set_minimum_priority(line.global.verbose ? ANDROID_LOG_VERBOSE
                                                           : ANDROID_LOG_SILENT);
    zvte_connection *connection = nullptr;
    const bool bare = subcommand.reach == Subcommand::Reach::kBareConnect;
    int code = connect_daemon(line.global, bare, report, &connection);
    if (code == kExitOk) {
        Runner runner(connection, report, line.global);
        code = subcommand.run(runner, request);
    }
    zvte_close(connection);
    return report.finish(code);
}

}  // namespace zvtctl
