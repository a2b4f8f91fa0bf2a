// zvtctl's requests, its report and its runner, which every subcommand is made of, as its source
// files share them.
#ifndef ZVTCTL_RUNNER_H
#define ZVTCTL_RUNNER_H

#include <android/log.h>
#include <time.h>

#include <algorithm>

#include "zvtctl.h"

namespace zvtctl {

struct Image {
    Bytes pixels;                    // row by row from the top
    uint32_t width = 0, height = 0;  // 0 for raw bytes
    std::string format;              // "PNG", "PGM", "raw"
};

struct Request {
    const Command *command = nullptr;                      // the subcommand's
    std::vector<Value> payload;                            // one per payload item of its command
    std::vector<std::pair<std::string, int64_t>> changes;  // nav-set's FIELD=VALUE
    uint32_t capacity = zvt_protocol::kFingerIdCapacity;   // legacy-upgrade's room for ids
    std::string path;    // subscribe: the folder; inject: the file
    uint32_t count = 0;  // subscribe: the frames
    bool force = false, pgm = false;
    Image image;
};

// Replies and events as they come in text, or one JSON document at the end (streaming: a line
// per record as it comes, then the document); failures as one message on standard error.
class Report {
public:
    Report(bool json, const std::string &subcommand, bool stream = false)
        : json_(json), stream_(stream), subcommand_(subcommand) {}

    void reply(const Command &command, int status, const std::vector<Field> &fields = {}) {
        if (json_) {
            JsonObject record;
            record.add("type", "reply")
                .add("command", command.name)
                .add("number", command.word)
                .add("status", status)
                .add("status_name", status_name(status));
            if (!fields.empty()) record.raw("fields", fields_json(fields));
            return add(record.str());
        }
        std::string text = std::string(command.name) + ": " + status_name(status) + "\n";
        for (const Field &field : fields)
            text += "  " + field.name + ": " + field_text(field) + "\n";
        print(text);
    }

    // In text one line, or with field_lines "event NAME:" and a line per field.
    void event(const Frame &frame, const std::vector<Field> &fields, bool field_lines = false) {
        const std::string name = frame.event->constant;
        if (json_) {
            return add(JsonObject()
                           .add("type", "event")
                           .add("event", name)
                           .add("word", frame.word)
                           .raw("fields", fields_json(fields))
                           .str());
        }
        std::string text = "event " + name + (field_lines ? ":\n" : "");
        for (size_t i = 0; i < fields.size(); ++i) {
            const std::string value = field_text(fields[i]);
            text += field_lines ? "  " + fields[i].name + ": " + value + "\n"
                                : (i == 0 ? ": " : ", ") + fields[i].name + " " + value;
        }
        print(field_lines ? text : text + "\n");
    }

    void fail(const std::string &message, const int *status = nullptr) {
        tell("zvtctl: " + message + "\n");
        if (failed_) return;
        failed_ = true;
        error_ = message;
        has_status_ = status != nullptr;
        if (has_status_) status_ = *status;
    }

    void fail_usage(const std::string &message, const std::string &hint) {
        tell("zvtctl: " + message + " (" + hint + ")\n");
        if (!failed_) error_ = message;
        failed_ = true;
    }

    void note(const std::string &text) {
        if (!json_) print(text + "\n");
    }

    void notice(const std::string &text) {
        if (!json_ && !standard_error().write("zvtctl: " + text + "\n")) request_stop();
    }

    int finish(int code) {
        if (!json_) return code;
        JsonObject extra;
        extra.add("subcommand", subcommand_.empty() ? nullptr : subcommand_.c_str());
        JsonObject document = outcome_document("zvtctl", code, extra);
        document.raw("records", json_array(records_));
        if (stream_) document.add("streamed", streamed_);
        if (failed_) document.add("error", error_);
        if (has_status_) document.add("status", status_).add("status_name", status_name(status_));
        print(document.str() + "\n");
        return code;
    }

private:
    void add(const std::string &record) {
        if (!stream_) return records_.push_back(record);
        print(record + "\n");
        ++streamed_;
    }

    const bool json_, stream_;
    const std::string subcommand_;
    int streamed_ = 0;
    std::vector<std::string> records_;
    std::string error_;
    bool failed_ = false, has_status_ = false;
    int status_ = 0;
};

inline std::vector<Field> fields_of(const std::vector<Value> &values) {
    std::vector<Field> fields;
    for (const Value &value : values) add_fields(value, &fields);
    return fields;
}

// The steps every subcommand is made of, each wait bounded by --timeout and ended by a stop.
class Runner {
public:
    Runner(zvte_connection *connection, Report &report, const GlobalOptions &options)
        : connection_(connection), report_(report), options_(options) {}
    zvte_connection *connection() const { return connection_; }
    Report &report() { return report_; }
    int file_error(const std::string &message) {
        report_.fail(message);
        return kExitFile;
    }
    int unknown_event(const Frame &event, const std::string &during) {
        report_.fail("unknown event word " + std::to_string(event.word) + during +
                     "; its payload is unknown, so the event channel cannot be followed");
        return kExitFailed;
    }
    bool cancelled() const { return stop_count() > 0 || timed_out_; }

    // Sends the command and reports it with the reply's fields, those given, or none when quiet.
    int command(const Command &command, const Request &request, std::vector<Value> *reply = nullptr,
                const std::vector<Field> *shown = nullptr, bool quiet = false) {
        std::vector<Value> own;
        std::vector<Value> &values = reply != nullptr ? *reply : own;
        const int status = bounded(connection_->command_endpoint, [&] {
            const int64_t result =
                library_call(connection_, command, request.payload, &values, request.capacity);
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

    // Reports the events that come until one with the word, left in *event.
    int await(uint32_t word, Frame *event) {
        const std::string wanted = "waiting for " + std::string(find_event(word)->constant);
        for (;;) {
            const int status = next_event(event, true);
            if (status != 0) return fail(status, wanted, wanted);
            if (event->unknown) return unknown_event(*event, " while " + wanted);
            if (event->word == word) return kExitOk;
            report_.event(*event, fields_of(event->items));
        }
    }

    int next_event(Frame *event, bool bounded_wait) {
        if (!bounded_wait) {
            Deadline stop_only(connection_->event_endpoint, 0);
            return read_library_event(connection_, event);
        }
        return read_library_event(connection_, event, [&](const std::function<int()> &call) {
            return bounded(connection_->event_endpoint, call);
        });
    }

    // The exit code after a failed step: for the output, the signal, the timeout or the status.
    int fail(int status, const std::string &subject, const std::string &activity) {
        // An output that failed: its message comes once, at the end.
        if (standard_output().error() != 0 || standard_error().error() != 0) return kExitFile;
        if (const int signal_number = stop_signal()) {
            // The -EINTR of its own cancel is no status of the daemon's: none is named.
            report_.fail("interrupted by " + signal_name(signal_number) + " while " + activity);
            return kExitSignalBase + signal_number;
        }
        if (timed_out_) {
            report_.fail("timed out after " +
                         format_time(options_.timeout_seconds, TimeStyle::kSeconds) + " while " +
                         activity);
            return kExitTimedOut;
        }
        report_.fail(
            subject + " failed with " + status_name(status) + ": " + status_meaning(status),
            &status);
        return kExitFailed;
    }

    // The stop after a start, sent on every way out (again after a pending cancel).
    int stop_after(uint32_t stop, int code) {
        const Command &command = *find_command(stop);
        // A further stop signal still ends it.
        const unsigned ends_at = stop_count() + 1;
        auto send = [&] {
            std::vector<Value> reply;
            return static_cast<int>(library_call(connection_, command, {}, &reply));
        };
        int status = bounded(connection_->command_endpoint, send, ends_at);
        if (status == -EINTR && code != kExitOk && stop_count() < ends_at)
            status = bounded(connection_->command_endpoint, send, ends_at);
        report_.reply(command, status);
        if (status == 0 || code != kExitOk) return code;
        return fail(status, command.name,
                    std::string("waiting for the response to ") + command.name);
    }

    // A call that waits on the endpoint, bounded by --timeout and the stops reaching ends_at.
    int bounded(zvte_socket_t *endpoint, const std::function<int()> &call, unsigned ends_at = 1) {
        Deadline deadline(endpoint, options_.timeout_seconds, ends_at);
        const int status = call();
        timed_out_ = timed_out_ || deadline.passed();
        return status;
    }

private:
    zvte_connection *connection_;
    Report &report_;
    const GlobalOptions &options_;
    bool timed_out_ = false;
};


// The image subcommands' forms (images.cpp): subscribe and inject.
void subscribe_form(Subcommand *subcommand);
void inject_form(Subcommand *subcommand);

// Every subcommand (subcommands.cpp), and the one named, or null.
const std::vector<Subcommand> &subcommands();
const Subcommand *find_subcommand(const std::string &name);

}  // namespace zvtctl

#endif  // ZVTCTL_RUNNER_H
