// A client's session: its command channel, answered from the daemon, and the event channel the
// daemon passes it; and the log every exchange goes to.
#ifndef ZVT_SIMULATOR_SESSION_H
#define ZVT_SIMULATOR_SESSION_H

#include "daemon.h"

namespace zvt_simulator {

constexpr char kTool[] = "zvt_simulator";

// One line on standard output: "zvt_simulator: ", the UTC time, the text.
void log_line(const std::string &text);
// Values as the log shows them: "name value, name value".
std::string shown(const std::vector<Value> &values);
// An injection answer of length bytes as the log shows it: "20480 bytes, a 128x160 image", "no
// image"; the length alone for a sensor of unknown size (0x0).
std::string injection_answer(uint64_t length, uint8_t width, uint8_t height);
// Serves client number `client` on its command endpoint (taken over) until it goes or a stop.
void serve_client(int client, zvte_socket_t *command, Daemon &daemon);

}  // namespace zvt_simulator

#endif  // ZVT_SIMULATOR_SESSION_H
