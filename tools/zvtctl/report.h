// What zvtctl prints: every reply and event as it comes, in plain text, or collected into one JSON
// document printed at the end (streaming subcommands: one JSON line per record as it comes, then
// the document); failures as a message on standard error.
#ifndef ZVTCTL_REPORT_H
#define ZVTCTL_REPORT_H

#include <stdint.h>

#include <string>
#include <vector>

#include "records.h"

namespace zvtctl {

using zvt_tools::Field;

class Report {
public:
    // subcommand empty: none was recognised (the document's "subcommand" is null).
    Report(bool json, std::string subcommand, bool stream = false);

    // A command's outcome: "NAME: STATUS" and its reply fields.
    void reply(const std::string &command, uint32_t number, int status,
               const std::vector<Field> &fields = {});
    // An event and its payload.
    void event(const std::string &name, int32_t word, const std::vector<Field> &fields);
    // A failure: the message goes to standard error, and into the JSON document with the
    // library's status that caused it, if any.
    void fail(const std::string &message, int status);
    void fail(const std::string &message);
    // A usage error: the message and, on the same line of standard error only, where the help
    // is ("see 'zvtctl help verify'").
    void fail_usage(const std::string &message, const std::string &hint);
    // A plain line of text (nothing in JSON mode).
    void note(const std::string &text);
    // A line about the run itself on standard error, "zvtctl: TEXT" (nothing in JSON mode).
    void notice(const std::string &text);
    // Prints the JSON document with the exit code and its reason (nothing more in plain text).
    void finish(int exit_code);

private:
    void add(const std::string &record);

    const bool json_;
    const bool stream_;
    int streamed_ = 0;
    const std::string subcommand_;
    std::vector<std::string> records_;  // JSON objects
    std::string error_;
    int error_status_ = 0;
    bool has_status_ = false;
    bool failed_ = false;
};

}  // namespace zvtctl

#endif  // ZVTCTL_REPORT_H
