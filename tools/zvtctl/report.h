// What zvtctl prints: every reply and event as it comes, in plain text, or collected into one JSON
// document printed at the end; failures as a message on standard error.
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
    Report(bool json, std::string subcommand);

    // A command's outcome: "NAME: STATUS" and its reply fields.
    void reply(const std::string &command, uint32_t number, int status,
               const std::vector<Field> &fields = {});
    // An event and its payload.
    void event(const std::string &name, int32_t word, const std::vector<Field> &fields);
    // A failure: the message goes to standard error, and into the JSON document with the
    // library's status that caused it, if any.
    void fail(const std::string &message, int status);
    void fail(const std::string &message);
    // Prints the JSON document (nothing more in plain text).
    void finish();

private:
    const bool json_;
    const std::string subcommand_;
    std::vector<std::string> records_;  // JSON objects
    std::string error_;
    int error_status_ = 0;
    bool has_status_ = false;
    bool failed_ = false;
};

}  // namespace zvtctl

#endif  // ZVTCTL_REPORT_H
