// The kit's checks and its report: one line per check as it completes, or one JSON document, and
// the summary with each group's counts and response times.
#ifndef ZVT_CONFORM_REPORT_H
#define ZVT_CONFORM_REPORT_H

#include <string>
#include <utility>
#include <vector>

#include "tools.h"

namespace zvtctl {
namespace kit {

using namespace zvt_tools;

struct Check {
    enum class Result { kPass, kFail, kSkip };
    Check(const std::string &in, const std::string &check, std::string expecting)
        : group(in), name(in + "." + check), expected(std::move(expecting)) {}
    std::string group;
    std::string name;  // "commands.get-sensor-info"
    std::string expected;
    Result result = Result::kPass;
    std::string actual;  // what came; for SKIP, why it was not made
    // Named timings in milliseconds, the check's response time first.
    std::vector<std::pair<std::string, double>> timings;
};

const char *result_name(Check::Result result);  // "PASS", "FAIL", "SKIP"

// Each group's counts by result and first timings, in run order, after the totals.
struct GroupSummary {
    std::string group;
    int checks = 0, counts[3] = {0, 0, 0};  // by Check::Result
    std::vector<double> times;
};
std::vector<GroupSummary> summarize(const std::vector<Check> &checks);

// One line per check as it completes, or one JSON document, and the summary.
class ConformReport {
public:
    ConformReport(bool json, std::string socket_path, double timeout_seconds)
        : json_(json), socket_path_(std::move(socket_path)), timeout_seconds_(timeout_seconds) {}

    void add(Check check);
    // "zvtctl: MESSAGE (HINT)" on standard error; the run's error in the document.
    void fail(const std::string &message, const std::string &hint = "");
    void interrupt(const std::string &signal_name);
    bool failed() const { return summarize(checks_).front().counts[1] > 0; }
    // Prints the summary, or the document; returns code.
    int finish(int code);

private:
    std::string summary_text() const;
    std::string summary_json() const;

    const bool json_;
    const std::string socket_path_;
    const double timeout_seconds_;
    std::vector<Check> checks_;
    std::string error_, interrupted_by_;
};

}  // namespace kit
}  // namespace zvtctl

#endif  // ZVT_CONFORM_REPORT_H
