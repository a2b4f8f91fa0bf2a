// zvtctl conform: its options and help, its results (one line per check, or one JSON document)
// with response-time percentiles per group, and the run.
#include <android/log.h>
#include <math.h>

#include <algorithm>

#include "kit.h"

namespace zvtctl {

namespace {

const std::vector<std::string> kGroups = {"handshake", "commands", "events", "state", "robustness"};

const char *result_name(Check::Result result) {
    return result == Check::Result::kPass   ? "PASS"
           : result == Check::Result::kFail ? "FAIL"
                                            : "SKIP";
}

std::string text_ms(double ms) { return format_time(ms, TimeStyle::kMilliseconds); }
std::string json_ms(double ms) { return format_time(ms, TimeStyle::kJsonMs); }

// The p-th percentile (0 < p <= 100) by nearest rank.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const size_t rank = static_cast<size_t>(ceil(p / 100.0 * static_cast<double>(values.size())));
    return values[std::min(std::max<size_t>(rank, 1), values.size()) - 1];
}

struct GroupSummary {
    std::string group;
    int checks = 0, passed = 0, failed = 0, skipped = 0;
    std::vector<double> times;  // each check's first timing
};

std::vector<GroupSummary> summarize(const std::vector<Check> &checks) {
    std::vector<GroupSummary> groups;
    for (const Check &check : checks) {
        if (groups.empty() || groups.back().group != check.group) {
            groups.emplace_back();
            groups.back().group = check.group;
        }
        GroupSummary &g = groups.back();
        ++g.checks;
        g.passed += check.result == Check::Result::kPass;
        g.failed += check.result == Check::Result::kFail;
        g.skipped += check.result == Check::Result::kSkip;
        if (!check.timings.empty()) g.times.push_back(check.timings.front().second);
    }
    return groups;
}

}  // namespace

void ConformReport::add(Check check) {
    if (!json_) {
        std::string line = std::string(result_name(check.result)) + " " + check.name;
        if (!check.timings.empty()) line += " (" + text_ms(check.timings.front().second) + ")";
        if (check.result == Check::Result::kSkip) line += ": " + check.actual;
        if (check.result == Check::Result::kFail)
            line += "\n     expected: " + check.expected + "\n     actual:   " + check.actual;
        print(line + "\n");
    }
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

bool ConformReport::failed() const {
    return std::any_of(checks_.begin(), checks_.end(),
                       [](const Check &c) { return c.result == Check::Result::kFail; });
}

std::string ConformReport::summary_text() const {
    int counts[3] = {0, 0, 0};
    for (const Check &c : checks_) ++counts[static_cast<int>(c.result)];
    const int failed = counts[1];
    char line[160];
    snprintf(line, sizeof(line),
             "\nsummary: %zu checks, %d passed, %d failed, %d skipped\n  %-11s %6s %6s %6s %6s "
             "%10s %10s\n",
             checks_.size(), counts[0], failed, counts[2], "group", "checks", "pass", "fail",
             "skip", "p50", "p99");
    std::string out = line;
    for (const GroupSummary &s : summarize(checks_)) {
        snprintf(line, sizeof(line), "  %-11s %6d %6d %6d %6d %10s %10s\n", s.group.c_str(),
                 s.checks, s.passed, s.failed, s.skipped,
                 s.times.empty() ? "-" : text_ms(percentile(s.times, 50)).c_str(),
                 s.times.empty() ? "-" : text_ms(percentile(s.times, 99)).c_str());
        out += line;
    }
    const std::string verdict = !interrupted_by_.empty() ? "interrupted by " + interrupted_by_
                                : failed == 0            ? "PASS"
                                              : "FAIL (" + std::to_string(failed) + " check" +
                                                    (failed == 1 ? "" : "s") + " failed)";
    return out + "conform: " + verdict + "\n";
}

std::string ConformReport::summary_json() const {
    std::vector<std::string> groups;
    int passed = 0, failed = 0, skipped = 0;
    for (const GroupSummary &g : summarize(checks_)) {
        passed += g.passed;
        failed += g.failed;
        skipped += g.skipped;
        groups.push_back(
            JsonObject()
                .add("group", g.group)
                .add("checks", g.checks)
                .add("passed", g.passed)
                .add("failed", g.failed)
                .add("skipped", g.skipped)
                .raw("p50_ms", g.times.empty() ? "null" : json_ms(percentile(g.times, 50)))
                .raw("p99_ms", g.times.empty() ? "null" : json_ms(percentile(g.times, 99)))
                .str());
    }
    return JsonObject()
        .add("checks", static_cast<int>(checks_.size()))
        .add("passed", passed)
        .add("failed", failed)
        .add("skipped", skipped)
        .raw("groups", json_array(groups))
        .str();
}

int ConformReport::finish(int code) {
    if (!json_) {
        if (error_.empty() || !interrupted_by_.empty()) print(summary_text());
        return code;
    }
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
    print(document.raw("checks", json_array(checks)).raw("summary", summary_json()).str() + "\n");
    return code;
}

// --only GROUP[,GROUP...] and the global --socket, --json and --timeout (default 5 s here; 0 is
// refused). "" or the usage error.
std::string conform_options_of(const CommandLine &line, ConformOptions *options) {
    options->socket_path = line.global.socket_path;
    options->timeout_seconds = line.global.timeout_given ? line.global.timeout_seconds : 5.0;
    if (!line.arguments.empty()) return "conform takes no arguments";
    if (options->timeout_seconds <= 0)
        return "conform needs a --timeout above 0: every check waits on the daemon";
    const auto only = line.options.find("--only");
    if (only == line.options.end()) return "";
    for (const std::string &group : split(only->second, ',')) {
        if (std::find(kGroups.begin(), kGroups.end(), group) == kGroups.end())
            return "conform: unknown group '" + group +
                   "' (handshake, commands, events, state, robustness)";
        options->groups.push_back(group);
    }
    return options->groups.empty() ? "conform: --only needs a group" : "";
}

int conform_main(const CommandLine &line) {
    ConformOptions options;
    const std::string error = conform_options_of(line, &options);
    ConformReport report(line.global.json, options.socket_path, options.timeout_seconds);
    if (!error.empty()) {
        report.fail(error, "see 'zvtctl help conform'");
        return report.finish(kExitUsage);
    }
    // The library reports failures to the platform log; the kit says them in its own words.
    __android_log_set_minimum_priority(line.global.verbose ? ANDROID_LOG_VERBOSE
                                                           : ANDROID_LOG_SILENT);
    return report.finish(run_kit(options, report));
}

Subcommand conform_subcommand() {
    static const char kDetails[] =
        "Runs the groups handshake, commands, events, state and robustness against the daemon "
        "at --socket and prints one line per check: PASS, FAIL with what was expected and what "
        "came, or SKIP with why, then a summary with p50 and p99 response times per group. Exit "
        "0 when no check failed, 1 when one did, 3 when nothing accepts connections on the "
        "socket, 5 when the daemon stays busy, 130 on Ctrl-C (the summary then covers the "
        "checks done).\n--timeout (default 5 s here) bounds every wait on the daemon. The kit "
        "changes the daemon's state only where a check must: the navigation configuration is "
        "put back as it was on every way out, Ctrl-C included, navigation is left switched on, "
        "and a verification, subscription and injection are run and stopped.";
    Subcommand conform;
    conform.name = "conform";
    conform.summary = "check a daemon against the protocol, check by check";
    conform.details = kDetails;
    conform.options = {{"--only", "GROUP",
                        "run only these groups (comma-separated): handshake,\ncommands, "
                        "events, state, robustness"}};
    conform.reach = Subcommand::Reach::kOwn;
    conform.own = conform_main;
    return conform;
}

}  // namespace zvtctl
