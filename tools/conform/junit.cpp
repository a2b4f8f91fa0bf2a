// The report as JUnit XML, as Jenkins and GitLab read it: one testsuite, a testcase per check
// (classname its group, name its name within the group), a failure with what was expected and
// what came, a skip with why; the kit's version and the daemon's sensor record as properties.
#include "report.h"

namespace zvtctl {
namespace kit {
namespace {

std::string attribute(const char *name, const std::string &value) {
    return std::string(" ") + name + "=\"" + xml_text(value) + "\"";
}

std::string seconds_text(double ms) { return format_time(ms * 1000, TimeStyle::kMicroseconds); }

std::string property(const std::string &name, const std::string &value) {
    return "      <property" + attribute("name", name) + attribute("value", value) + "/>\n";
}

std::string testcase(const std::string &group, const std::string &name, double ms,
                     const std::string &inside) {
    const std::string head = "    <testcase" + attribute("classname", group) +
                             attribute("name", name) + attribute("time", seconds_text(ms));
    return head + (inside.empty() ? "/>\n" : ">\n      " + inside + "\n    </testcase>\n");
}

std::string check_case(const Check &c) {
    const std::string said = "expected: " + c.expected + "\nactual:   " + c.actual;
    const std::string inside =
        c.result == Check::Result::kSkip ? "<skipped" + attribute("message", c.actual) + "/>"
        : c.result == Check::Result::kFail
            ? "<failure" +
                  attribute("message", "expected: " + c.expected + "; actual: " + c.actual) +
                  attribute("type", "FAIL") + ">" + xml_text(said) + "</failure>"
            : "";
    return testcase(c.group, c.name.substr(c.group.size() + 1), c.took_ms, inside);
}

}  // namespace

std::string ConformReport::junit(int code) const {
    const GroupSummary all = summarize(checks_).front();
    // A run that ended before its checks did (no daemon, a signal, an output) is an error.
    const bool ended = code != kExitOk && code != kExitFailed;
    const double rest_ms = elapsed_ms(last_end_);  // after the last check: the end of the run
    const double total_ms = elapsed_ms(start_);
    const std::string why = !error_.empty() ? error_ : std::string("ended: ") + exit_reason(code);
    const std::string counts = attribute("tests", std::to_string(all.checks + (ended ? 1 : 0))) +
                               attribute("failures", std::to_string(all.counts[1])) +
                               attribute("errors", ended ? "1" : "0") +
                               attribute("skipped", std::to_string(all.counts[2])) +
                               attribute("time", seconds_text(total_ms));
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites" +
                      attribute("name", "zvtctl conform") + counts + ">\n  <testsuite" +
                      attribute("name", "zvtctl conform") + counts +
                      attribute("timestamp", started_) + ">\n    <properties>\n" +
                      property("version", ZVT_VERSION) + property("socket", socket_path_) +
                      property("timeout_s", format_time(timeout_seconds_, TimeStyle::kJsonMs));
    for (const Field &field : sensor_) out += property("sensor." + field.name, field.value);
    out += "    </properties>\n";
    for (const Check &c : checks_) out += check_case(c);
    if (ended) {
        out += testcase(
            "conform", "run", rest_ms,
            "<error" + attribute("message", why) + attribute("type", exit_reason(code)) + "/>");
    }
    return out + "  </testsuite>\n</testsuites>\n";
}

}  // namespace kit
}  // namespace zvtctl
