/*
 * Turns replies, events and failures into plain lines or JSON, as json_ decides at each call. In
 * JSON mode replies and events become objects that pass through add(), which keeps them for the
 * final document or prints them at once when streaming. Failures go to standard error in both
 * modes, and the first one is also remembered. finish() builds the document from that state, so it
 * has to be the last call and be made once.
 */
#include "report.h"

#include <stdio.h>

#include "json.h"
#include "protocol.h"
#include "runner.h"
#include "text.h"

namespace zvtctl {
using zvt_tools::JsonObject;
using zvt_tools::json_string;

Report::Report(bool json, std::string subcommand, bool stream)
    : json_(json), stream_(stream), subcommand_(std::move(subcommand)) {}

// Reached in JSON mode only. Streamed records are counted and not kept, so the final document then
// has an empty records array. The flush lets a reader on a pipe see each record as it comes.
void Report::add(const std::string &record) {
    if (!stream_) {
        records_.push_back(record);
        return;
    }
    printf("%s\n", record.c_str());
    fflush(stdout);
    ++streamed_;
}

void Report::note(const std::string &text) {
    // A plain line on standard output would break the JSON there.
    if (json_) return;
    printf("%s\n", text.c_str());
    fflush(stdout);
}

void Report::notice(const std::string &text) {
    if (json_) return;
    fprintf(stderr, "zvtctl: %s\n", text.c_str());
}

void Report::reply(const std::string &command, uint32_t number, int status,
                   const std::vector<Field> &fields) {
    const std::string name = zvt_tools::status_name(status);
    if (json_) {
        JsonObject record;
        record.add("type", "reply").add("command", command).add("number", number)
            .add("status", status).add("status_name", name);
        if (!fields.empty()) record.add_raw("fields", zvt_tools::fields_json(fields));
        add(record.str());
        return;
    }
    printf("%s: %s\n", command.c_str(), name.c_str());
    for (const Field &field : fields) {
        printf("  %s: %s\n", field.name.c_str(), zvt_tools::field_text(field).c_str());
    }
    fflush(stdout);
}

void Report::event(const std::string &name, int32_t word, const std::vector<Field> &fields) {
    if (json_) {
        add(JsonObject()
                .add("type", "event")
                .add("event", name)
                .add("word", word)
                .add_raw("fields", zvt_tools::fields_json(fields))
                .str());
        return;
    }
    std::string line = "event " + name;
    for (size_t i = 0; i < fields.size(); ++i) {
        // Two fields give "event NAME: a 1, b 2"; without fields the colon is left out too.
        line += (i == 0 ? ": " : ", ") + fields[i].name + " " + zvt_tools::field_text(fields[i]);
    }
    printf("%s\n", line.c_str());
    fflush(stdout);
}

void Report::fail(const std::string &message, int status) {
    // Has to be read before fail(message) sets failed_. The status is stored only with the message
    // it belongs to, so a later failure cannot attach its status to an earlier error.
    const bool first = !failed_;
    fail(message);
    if (first) {
        error_status_ = status;
        has_status_ = true;
    }
}

void Report::fail(const std::string &message) {
    fprintf(stderr, "zvtctl: %s\n", message.c_str());
    // The first failure is taken as the cause; later ones, from a stop for instance, appear on
    // standard error only.
    if (!failed_) {
        failed_ = true;
        error_ = message;
    }
}

void Report::fail_usage(const std::string &message, const std::string &hint) {
    fprintf(stderr, "zvtctl: %s (%s)\n", message.c_str(), hint.c_str());
    if (!failed_) {
        failed_ = true;
        error_ = message;
    }
}

void Report::finish(int exit_code) {
    if (!json_) return;
    JsonObject document;
    document.add("tool", "zvtctl")
        .add("subcommand", subcommand_.empty() ? nullptr : subcommand_.c_str())
        .add("ok", exit_code == kExitOk)
        .add("exit_code", exit_code)
        .add("reason", exit_reason(exit_code))
        .add_raw("records", zvt_tools::json_array(records_));
    if (stream_) document.add("streamed", streamed_);
    if (failed_) document.add("error", error_);
    if (has_status_) {
        document.add("status", error_status_)
            .add("status_name", zvt_tools::status_name(error_status_));
    }
    printf("%s\n", document.str().c_str());
    fflush(stdout);
}

}  // namespace zvtctl
