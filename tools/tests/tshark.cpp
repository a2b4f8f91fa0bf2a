#include "tshark.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "test_support.h"
#include "watchdog.h"

namespace zvt_tools_test {

Finished run_tshark(const std::string &capture, const std::vector<std::string> &args,
                    const std::vector<std::string> &lua_files) {
    if (std::string(ZVT_TSHARK_PATH).empty()) {
        return {-1, "",
                "tshark was not found when the build was configured: install it with "
                "bash scripts/install_deps.sh tools, then configure again"};
    }
    zvt_test::TempDir folder;
    chmod(folder.dir().c_str(), 0755);
    std::vector<std::string> argv = {
        "/bin/sh",
        "-c",
        "capture=$1 folder=$2; shift 2; cd \"$folder\" && unset XDG_CONFIG_HOME && "
        "HOME=/nonexistent exec \"$@\" <\"$capture\"",
        "sh",
        capture,
        folder.dir()};
    if (geteuid() == 0) {
        argv.insert(argv.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    argv.insert(argv.end(), {ZVT_TSHARK_PATH, "-r", "-"});
    for (const std::string &file : lua_files) {
        const std::string name = file.substr(file.rfind('/') + 1);
        std::ifstream in(file, std::ios::binary);
        std::ofstream(folder.path(name), std::ios::binary) << in.rdbuf();
        chmod(folder.path(name).c_str(), 0644);
    }
    if (!lua_files.empty()) {
        const std::string &first = lua_files.front();
        argv.insert(argv.end(), {"-X", "lua_script:" + first.substr(first.rfind('/') + 1)});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    // tshark reads these captures in about 0.3 s on the machine where the tests were written, a
    // fiftieth of the watchdog's bound, which starts anew for each run.
    zvt_test::watchdog_progress();
    Finished done = run(argv, 20);
    zvt_test::watchdog_progress();
    return done;
}

std::vector<std::string> dissector_files() {
    return {ZVT_WIRESHARK_DIR "/zvt.lua", ZVT_WIRESHARK_DIR "/zvt_protocol.lua"};
}

}  // namespace zvt_tools_test
