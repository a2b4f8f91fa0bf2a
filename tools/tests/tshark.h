// Debian's tshark run on a capture file for the tools' tests, with the dissector when given.
#ifndef ZVT_TOOLS_TEST_TSHARK_H
#define ZVT_TOOLS_TEST_TSHARK_H

#include <string>
#include <vector>

#include "process.h"

namespace zvt_tools_test {

// Runs `tshark -r - ARGS` with the capture file on its standard input, in a folder of its own
// (mode 0755) that holds copies of lua_files, the first of which it loads with
// -X lua_script. As root it runs as the user nobody (65534, through setpriv): tshark warns about
// Lua as root, and the dissector then runs with no rights. Neither the capture nor the Lua
// files need to be reachable by nobody where they are: the capture is opened before the switch,
// and tshark reaches the copies from its working folder. HOME is nobody's, /nonexistent, so
// that no profile of a user (preferences, plugins) takes part, as root or not.
Finished run_tshark(const std::string &capture, const std::vector<std::string> &args,
                    const std::vector<std::string> &lua_files = {});

// The dissector's two files in the build tree: zvt.lua first, then zvt_protocol.lua.
std::vector<std::string> dissector_files();

}  // namespace zvt_tools_test

#endif  // ZVT_TOOLS_TEST_TSHARK_H
