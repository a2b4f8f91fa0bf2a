#include "report.h"

#include <stdio.h>

#include "protocol.h"
#include "runner.h"
#include "text.h"

namespace zvtctl {
namespace {

using zvt_tools::json_string;

std::string json_value(const Field &field) {
    switch (field.kind) {
        case Field::Kind::kNumber: return field.value;
        case Field::Kind::kNumbers: return "[" + field.value + "]";
        case Field::Kind::kText:
        case Field::Kind::kHex: break;
    }
    return json_string(field.value);
}

std::string json_fields(const std::vector<Field> &fields) {
    std::string out = "{";
    for (const Field &field : fields) {
        if (out.size() > 1) out += ",";
        out += json_string(field.name) + ":" + json_value(field);
    }
    return out + "}";
}

std::string text_value(const Field &field) {
    if (field.kind == Field::Kind::kText) return "\"" + field.value + "\"";
    if (field.value.empty()) return "(none)";
    return field.value;
}

}  // namespace

Report::Report(bool json, std::string subcommand, bool stream)
    : json_(json), stream_(stream), subcommand_(std::move(subcommand)) {}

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
    if (json_) return;
    printf("%s\n", text.c_str());
    fflush(stdout);
}

void Report::reply(const std::string &command, uint32_t number, int status,
                   const std::vector<Field> &fields) {
    const std::string name = zvt_tools::status_name(status);
    if (json_) {
        std::string record = "{\"type\":\"reply\",\"command\":" + json_string(command) +
                             ",\"number\":" + std::to_string(number) +
                             ",\"status\":" + std::to_string(status) +
                             ",\"status_name\":" + json_string(name);
        if (!fields.empty()) record += ",\"fields\":" + json_fields(fields);
        add(record + "}");
        return;
    }
    printf("%s: %s\n", command.c_str(), name.c_str());
    for (const Field &field : fields) {
        printf("  %s: %s\n", field.name.c_str(), text_value(field).c_str());
    }
    fflush(stdout);
}

void Report::event(const std::string &name, int32_t word, const std::vector<Field> &fields) {
    if (json_) {
        add("{\"type\":\"event\",\"event\":" + json_string(name) +
            ",\"word\":" + std::to_string(word) + ",\"fields\":" + json_fields(fields) + "}");
        return;
    }
    std::string line = "event " + name;
    for (size_t i = 0; i < fields.size(); ++i) {
        line += (i == 0 ? ": " : ", ") + fields[i].name + " " + text_value(fields[i]);
    }
    printf("%s\n", line.c_str());
    fflush(stdout);
}

void Report::fail(const std::string &message, int status) {
    const bool first = !failed_;
    fail(message);
    if (first) {
        error_status_ = status;
        has_status_ = true;
    }
}

void Report::fail(const std::string &message) {
    fprintf(stderr, "zvtctl: %s\n", message.c_str());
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
    std::string document =
        "{\"subcommand\":" + (subcommand_.empty() ? "null" : json_string(subcommand_)) +
        ",\"ok\":" + (exit_code == kExitOk ? "true" : "false") +
        ",\"exit_code\":" + std::to_string(exit_code) +
        ",\"reason\":" + json_string(exit_reason(exit_code)) + ",\"records\":[";
    for (size_t i = 0; i < records_.size(); ++i) {
        document += (i == 0 ? "" : ",") + records_[i];
    }
    document += "]";
    if (stream_) document += ",\"streamed\":" + std::to_string(streamed_);
    if (failed_) document += ",\"error\":" + json_string(error_);
    if (has_status_) {
        document += ",\"status\":" + std::to_string(error_status_) +
                    ",\"status_name\":" + json_string(zvt_tools::status_name(error_status_));
    }
    printf("%s}\n", document.c_str());
    fflush(stdout);
}

}  // namespace zvtctl
