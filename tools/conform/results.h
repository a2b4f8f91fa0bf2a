// The conformance kit's results: one record per check, printed as it completes (plain text) or
// collected into one JSON document, and a summary with response-time percentiles per group.
#ifndef ZVT_CONFORM_RESULTS_H
#define ZVT_CONFORM_RESULTS_H

#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

namespace zvtctl {

struct Check {
    enum class Result { kPass, kFail, kSkip };
    std::string group;
    std::string name;  // "commands.get-sensor-info"
    Result result = Result::kPass;
    std::string expected;
    std::string actual;  // what came; for SKIP, why the check was not made
    // Named timings in milliseconds; the first is the check's response time.
    std::vector<std::pair<std::string, double>> timings;
};

const char *result_name(Check::Result result);

// p-th percentile (0 < p <= 100) by nearest rank; values need not be sorted. 0 for none.
double percentile(std::vector<double> values, double p);

class ConformReport {
public:
    ConformReport(FILE *out, bool json, std::string socket_path, double timeout_seconds);

    void add(Check check);
    // A failure that ends the run before any check (no daemon at the socket, a usage error):
    // the message goes to standard error, with the hint where there is one, and into the JSON
    // document.
    void fail(const std::string &message, const std::string &hint = "");
    // A stop signal ended the run ("SIGINT"): the summary covers the checks done.
    void interrupt(const std::string &signal_name);
    // Prints the summary (text) or the whole document (JSON) with the exit code.
    void finish(int exit_code);

    int failed() const { return count(Check::Result::kFail); }
    const std::vector<Check> &checks() const { return checks_; }

private:
    int count(Check::Result result) const;
    std::vector<std::string> groups() const;

    FILE *out_;
    const bool json_;
    const std::string socket_path_;
    const double timeout_seconds_;
    std::vector<Check> checks_;
    std::string error_;
    std::string interrupted_by_;
};

}  // namespace zvtctl

#endif  // ZVT_CONFORM_RESULTS_H
