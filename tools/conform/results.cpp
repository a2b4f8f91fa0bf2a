/*
 * Stores one record for each check and reports the run either as running text or as a single JSON
 * document. In text mode add() prints a check at once and finish() appends a table and a verdict;
 * in JSON mode the output stream stays untouched until finish() writes everything. Both forms draw
 * their counts and percentiles from the same stored records. fail() and interrupt() leave strings
 * behind that finish() reads to choose its ending, so they have to be called before it.
 */
#include "results.h"

#include <math.h>

#include <algorithm>

#include "exits.h"
#include "json.h"

namespace zvtctl {
namespace {

using zvt_tools::exit_reason;
using zvt_tools::json_array;
using zvt_tools::JsonObject;
using zvt_tools::kExitOk;

// Milliseconds with three decimals in JSON, fewer in text.
std::string json_ms(double ms) {
    // Gives a bare number, 1.5 becoming "1.500", which callers insert with add_raw. finish() also
    // uses it for the timeout, which is in seconds: only the format matters here.
    char text[32];
    snprintf(text, sizeof(text), "%.3f", ms);
    return text;
}

std::string text_ms(double ms) {
    char text[32];
    snprintf(text, sizeof(text), ms < 10 ? "%.2f ms" : "%.0f ms", ms);
    return text;
}

}  // namespace

const char *result_name(Check::Result result) {
    switch (result) {
        case Check::Result::kPass: return "PASS";
        case Check::Result::kFail: return "FAIL";
        case Check::Result::kSkip: return "SKIP";
    }
    // Reached only by a value outside the enumerators, since each of the three returns above.
    return "?";
}

// The vector is taken by value, so sorting it leaves the caller's order alone.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // With 5 values, p = 50 gives ceil(2.5) = 3, the third smallest, and p = 99 gives ceil(4.95) =
    // 5, the largest. Below 100 values p99 is simply the maximum.
    size_t rank = static_cast<size_t>(ceil(p / 100.0 * static_cast<double>(values.size())));
    // Rank counts from 1. A rank of 0 would wrap around in the subtraction below, and the min()
    // keeps a p above 100 inside the vector.
    if (rank < 1) rank = 1;
    return values[std::min(rank, values.size()) - 1];
}

// The stream is borrowed: it is written and flushed here but not closed.
ConformReport::ConformReport(FILE *out, bool json, std::string socket_path,
                             double timeout_seconds)
    : out_(out), json_(json), socket_path_(std::move(socket_path)),
      timeout_seconds_(timeout_seconds) {}

void ConformReport::add(Check check) {
    if (!json_) {
        std::string line = std::string(result_name(check.result)) + " " + check.name;
        // Only the first timing is shown, and finish() takes its percentiles from the same one, so
        // the order in which a check lists its timings matters.
        if (!check.timings.empty()) line += " (" + text_ms(check.timings.front().second) + ")";
        if (check.result == Check::Result::kSkip) line += ": " + check.actual;
        fprintf(out_, "%s\n", line.c_str());
        if (check.result == Check::Result::kFail) {
            fprintf(out_, "     expected: %s\n     actual:   %s\n", check.expected.c_str(),
                    check.actual.c_str());
        }
        // Flushed per check so that progress shows even when the output is a pipe or a file.
        fflush(out_);
    }
    // Must stay last, because the move empties the record that the lines above print.
    checks_.push_back(std::move(check));
}

void ConformReport::fail(const std::string &message, const std::string &hint) {
    if (hint.empty()) {
        fprintf(stderr, "zvtctl: %s\n", message.c_str());
    } else {
        fprintf(stderr, "zvtctl: %s (%s)\n", message.c_str(), hint.c_str());
    }
    fflush(stderr);
    // The hint goes to standard error only. A later failure replaces the message kept for the JSON
    // document.
    error_ = message;
}

void ConformReport::interrupt(const std::string &signal_name) {
    // This is what lets finish() tell a stopped run, which still gets its summary, from a plain
    // failure, as both set error_.
    interrupted_by_ = signal_name;
    fail("interrupted by " + signal_name + " while checking the daemon");
}

int ConformReport::count(Check::Result result) const {
    return static_cast<int>(std::count_if(checks_.begin(), checks_.end(),
                                          [result](const Check &c) { return c.result == result; }));
}

std::vector<std::string> ConformReport::groups() const {
    std::vector<std::string> out;
    for (const Check &check : checks_) {
        // Keeps the order of first appearance, and a group whose checks are not adjacent is still
        // listed once.
        if (std::find(out.begin(), out.end(), check.group) == out.end()) out.push_back(check.group);
    }
    return out;
}

void ConformReport::finish(int exit_code) {
    struct GroupSummary {
        std::string group;
        int checks = 0, passed = 0, failed = 0, skipped = 0;
        std::vector<double> times;
    };
    std::vector<GroupSummary> summaries;
    for (const std::string &group : groups()) {
        GroupSummary summary;
        summary.group = group;
        for (const Check &check : checks_) {
            if (check.group != group) continue;
            ++summary.checks;
            if (check.result == Check::Result::kPass) ++summary.passed;
            if (check.result == Check::Result::kFail) ++summary.failed;
            if (check.result == Check::Result::kSkip) ++summary.skipped;
            // Checks without timings are counted but add no time, so the percentiles may rest on
            // fewer values than the checks column shows.
            if (!check.timings.empty()) summary.times.push_back(check.timings.front().second);
        }
        summaries.push_back(summary);
    }
    const int passed = count(Check::Result::kPass), failed = count(Check::Result::kFail),
              skipped = count(Check::Result::kSkip);

    if (!json_) {
        // After a plain failure the message is already on standard error, so text mode prints no
        // summary.
        if (!error_.empty() && interrupted_by_.empty()) return;
        fprintf(out_, "\nsummary: %zu checks, %d passed, %d failed, %d skipped\n",
                checks_.size(), passed, failed, skipped);
        fprintf(out_, "  %-11s %6s %6s %6s %6s %10s %10s\n", "group", "checks", "pass", "fail",
                "skip", "p50", "p99");
        for (const GroupSummary &s : summaries) {
            fprintf(out_, "  %-11s %6d %6d %6d %6d %10s %10s\n", s.group.c_str(), s.checks,
                    s.passed, s.failed, s.skipped,
                    s.times.empty() ? "-" : text_ms(percentile(s.times, 50)).c_str(),
                    s.times.empty() ? "-" : text_ms(percentile(s.times, 99)).c_str());
        }
        // The verdict follows the failed count, not exit_code, and skipped checks do not spoil a
        // PASS. An interruption is named first even when checks failed.
        fprintf(out_, "conform: %s\n",
                !interrupted_by_.empty() ? ("interrupted by " + interrupted_by_).c_str()
                : failed == 0            ? "PASS" : ("FAIL (" + std::to_string(failed) + " check" +
                                        (failed == 1 ? "" : "s") + " failed)").c_str());
        fflush(out_);
        return;
    }

    JsonObject doc;
    doc.add("tool", "zvtctl")
        .add("subcommand", "conform")
        .add("socket", socket_path_)
        .add_raw("timeout_s", json_ms(timeout_seconds_))
        .add("ok", exit_code == kExitOk)
        .add("exit_code", exit_code)
        .add("reason", exit_reason(exit_code));
    // Unlike text mode, an error does not cut the report short: the document still carries the
    // checks and the summary.
    if (!error_.empty()) doc.add("error", error_);
    std::vector<std::string> checks;
    for (const Check &c : checks_) {
        JsonObject timings;
        for (const auto &timing : c.timings) {
            timings.add_raw(timing.first.c_str(), json_ms(timing.second));
        }
        checks.push_back(JsonObject()
                             .add("group", c.group)
                             .add("name", c.name)
                             .add("result", result_name(c.result))
                             .add("expected", c.expected)
                             .add("actual", c.actual)
                             .add_raw("timings_ms", timings.str())
                             .str());
    }
    std::vector<std::string> groups;
    for (const GroupSummary &g : summaries) {
        // A group without timings gets null percentiles, because the 0 that percentile() returns
        // for no values would read as a measurement.
        groups.push_back(
            JsonObject()
                .add("group", g.group)
                .add("checks", g.checks)
                .add("passed", g.passed)
                .add("failed", g.failed)
                .add("skipped", g.skipped)
                .add_raw("p50_ms", g.times.empty() ? "null" : json_ms(percentile(g.times, 50)))
                .add_raw("p99_ms", g.times.empty() ? "null" : json_ms(percentile(g.times, 99)))
                .str());
    }
    doc.add_raw("checks", json_array(checks))
        .add_raw("summary", JsonObject()
                                .add("checks", static_cast<int>(checks_.size()))
                                .add("passed", passed)
                                .add("failed", failed)
                                .add("skipped", skipped)
                                .add_raw("groups", json_array(groups))
                                .str());
    fprintf(out_, "%s\n", doc.str().c_str());
    fflush(out_);
}

}  // namespace zvtctl
