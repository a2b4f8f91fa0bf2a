// The kit's checks and its report: one line per check as it completes, or one JSON document, and
// the summary with each group's counts and response times.
#ifndef ZVT_CONFORM_REPORT_H
#define ZVT_CONFORM_REPORT_H

#include <string>
#include <utility>
#include <vector>

#include "wire.h"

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
    double took_ms = 0;  // since the check before it ended (the first: since the run began)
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
    // The daemon's sensor record as a check read it first, for the JUnit properties.
    void sensor(const std::vector<Field> &fields) {
        if (sensor_.empty()) sensor_ = fields;
    }
    // "zvtctl: MESSAGE (HINT)" on standard error; the run's error in the document.
    void fail(const std::string &message, const std::string &hint = "");
    void interrupt(const std::string &signal_name);
    // A file of the run's that could not be written: said, and the summary still printed.
    void output_failed(const std::string &message) {
        fail(message);
        summary_after_error_ = true;
    }
    bool failed() const { return summarize(checks_).front().counts[1] > 0; }
    // Prints the summary, or the document; returns code.
    int finish(int code);
    // The run ending with code as JUnit XML (junit.cpp).
    std::string junit(int code) const;

private:
    std::string summary_text() const;
    std::string summary_json() const;

    const bool json_;
    const std::string socket_path_;
    const double timeout_seconds_;
    const std::string started_ = format_time(0, TimeStyle::kUtcNow);
    const Clock::time_point start_ = Clock::now();
    Clock::time_point last_end_ = start_;
    std::vector<Check> checks_;
    std::vector<Field> sensor_;
    std::string error_, interrupted_by_;
    bool summary_after_error_ = false;
};

}  // namespace kit
}  // namespace zvtctl

#endif  // ZVT_CONFORM_REPORT_H
