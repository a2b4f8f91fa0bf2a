// The kit's report: the lines of the checks, the summary and the JSON document.
#include "report.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>

namespace zvtctl {
namespace kit {
namespace {

std::string text_ms(double ms) { return format_time(ms, TimeStyle::kMilliseconds); }
std::string json_ms(double ms) { return format_time(ms, TimeStyle::kJsonMs); }

// The p-th percentile (0 < p <= 100) by nearest rank, as text and as JSON; "-" and null for none.
std::string percentile(std::vector<double> values, double p, bool json) {
    if (values.empty()) return json ? "null" : "-";
    std::sort(values.begin(), values.end());
    const size_t rank = static_cast<size_t>(ceil(p / 100.0 * static_cast<double>(values.size())));
    const double value = values[std::min(std::max<size_t>(rank, 1), values.size()) - 1];
    return json ? json_ms(value) : text_ms(value);
}

JsonObject counts_json(const GroupSummary &g, bool group) {
    JsonObject row;
    if (group) row.add("group", g.group);
    row.add("checks", g.checks)
        .add("passed", g.counts[0])
        .add("failed", g.counts[1])
        .add("skipped", g.counts[2]);
    return row;
}

}  // namespace

const char *result_name(Check::Result result) {
    return result == Check::Result::kPass   ? "PASS"
           : result == Check::Result::kFail ? "FAIL"
                                            : "SKIP";
}

std::vector<GroupSummary> summarize(const std::vector<Check> &checks) {
    std::vector<GroupSummary> groups(1);
    for (const Check &check : checks) {
        if (groups.size() == 1 || groups.back().group != check.group) groups.emplace_back();
        groups.back().group = check.group;
        for (GroupSummary *g : {&groups.front(), &groups.back()}) {
            ++g->checks;
            ++g->counts[static_cast<int>(check.result)];
            if (!check.timings.empty()) g->times.push_back(check.timings.front().second);
        }
    }
    return groups;
}

void ConformReport::add(Check check) {
    std::string line = std::string(result_name(check.result)) + " " + check.name;
    if (!check.timings.empty()) line += " (" + text_ms(check.timings.front().second) + ")";
    if (check.result == Check::Result::kSkip) line += ": " + check.actual;
    if (check.result == Check::Result::kFail)
        line += "\n     expected: " + check.expected + "\n     actual:   " + check.actual;
    if (!json_) print(line + "\n");
    check.took_ms = elapsed_ms(last_end_);
    last_end_ = Clock::now();
    checks_.push_back(std::move(check));
}

void ConformReport::fail(const std::string &message, const std::string &hint) {
    tell("zvtctl: " + message + (hint.empty() ? "" : " (" + hint + ")") + "\n");
    error_ = message;
}

void ConformReport::interrupt(const std::string &signal_name) {
    interrupted_by_ = signal_name;
    fail("interrupted by " + signal_name + " while checking the daemon");
}

int ConformReport::finish(int code) {
    if (!json_ && (error_.empty() || !interrupted_by_.empty() || summary_after_error_)) {
        print(summary_text());
    }
    if (!json_) return code;
    JsonObject extra;
    extra.add("subcommand", "conform")
        .add("socket", socket_path_)
        .raw("timeout_s", json_ms(timeout_seconds_));
    JsonObject document = outcome_document("zvtctl", code, extra);
    if (!error_.empty()) document.add("error", error_);
    std::vector<std::string> checks;
    for (const Check &c : checks_) {
        JsonObject timings;
        for (const auto &timing : c.timings)
            timings.raw(timing.first.c_str(), json_ms(timing.second));
        checks.push_back(JsonObject()
                             .add("group", c.group)
                             .add("name", c.name)
                             .add("result", result_name(c.result))
                             .add("expected", c.expected)
                             .add("actual", c.actual)
                             .raw("timings_ms", timings.str())
                             .str());
    }
    document.raw("checks", json_array(checks)).raw("summary", summary_json());
    print(document.str() + "\n");
    return code;
}

std::string ConformReport::summary_text() const {
    const std::vector<GroupSummary> groups = summarize(checks_);
    const int *all = groups.front().counts;
    char line[160];
    snprintf(line, sizeof(line),
             "\nsummary: %zu checks, %d passed, %d failed, %d skipped\n  %-11s %6s %6s %6s "
             "%6s %10s %10s\n",
             checks_.size(), all[0], all[1], all[2], "group", "checks", "pass", "fail", "skip",
             "p50", "p99");
    std::string out = line;
    for (size_t i = 1; i < groups.size(); ++i) {
        const GroupSummary &g = groups[i];
        snprintf(line, sizeof(line), "  %-11s %6d %6d %6d %6d %10s %10s\n", g.group.c_str(),
                 g.checks, g.counts[0], g.counts[1], g.counts[2],
                 percentile(g.times, 50, false).c_str(), percentile(g.times, 99, false).c_str());
        out += line;
    }
    const std::string verdict = !interrupted_by_.empty() ? "interrupted by " + interrupted_by_
                                : all[1] == 0            ? "PASS"
                                              : "FAIL (" + std::to_string(all[1]) + " check" +
                                                    (all[1] == 1 ? "" : "s") + " failed)";
    return out + "conform: " + verdict + "\n";
}

std::string ConformReport::summary_json() const {
    const std::vector<GroupSummary> groups = summarize(checks_);
    std::vector<std::string> rows;
    for (size_t i = 1; i < groups.size(); ++i) {
        rows.push_back(counts_json(groups[i], true)
                           .raw("p50_ms", percentile(groups[i].times, 50, true))
                           .raw("p99_ms", percentile(groups[i].times, 99, true))
                           .str());
    }
    return counts_json(groups.front(), false).raw("groups", json_array(rows)).str();
}

}  // namespace kit
}  // namespace zvtctl
