// One client of the simulator: passes it the event channel, then serves its commands until it
// goes.
#ifndef ZVT_SIMULATOR_SESSION_H
#define ZVT_SIMULATOR_SESSION_H

#include <stdint.h>

#include <functional>
#include <string>

#include "checkable.h"
#include "event_channel.h"
#include "options.h"
#include "protocol.h"
#include "sensor.h"
#include "shutdown.h"
#include "zvte_socket.h"

namespace zvt_simulator {

class Session {
public:
    // Takes the accepted command endpoint over.
    Session(int client, zvte_socket_t *command, const Options &options, const Sensor &sensor,
            DaemonState &state, Shutdown &shutdown);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Returns when the client has gone, a fault ended the connection, or a stop was requested.
    void run();

private:
    // What one command yields besides its response code.
    struct Exchange {
        std::string detail;        // the payload, as the log shows it
        Bytes reply;               // reply items, sent before the response code whatever it is
        std::string reply_detail;  // the reply items, as the log shows them
        std::function<void()> on_ok;  // effects of a command answered with OK
        // Effects that hold before its OK goes out: once a client reads OK to a stop, no new
        // frame is begun.
        std::function<void()> before_ok;
    };

    bool pass_event_channel();
    // Serves one command; false when the connection is over.
    bool serve(uint32_t word);
    // Reads the command's payload and prepares its answer; a non-zero status ends the session.
    int prepare(uint32_t command, Exchange *exchange);
    // Reads the payload items as the command's row lists them: a word or record as its bytes,
    // a block without its length word.
    int read_items(const zvt_tools::ItemList &items, std::vector<Bytes> *values);
    // Reads exactly length bytes of the payload.
    int read_payload(void *destination, size_t length);
    int answer(const Exchange &exchange, uint32_t code);
    // Reads and drops whatever comes until the client goes.
    void stall();
    void post_test_result(uint32_t command);
    bool log_read_failure(int status, const char *what);

    const int client_;
    zvte_socket_t *command_;
    const Options &options_;
    const Sensor &sensor_;
    DaemonState &state_;
    Shutdown &shutdown_;
    EventChannel events_;
    EventStream stream_;
    Bytes payload_;  // the current command's payload as it arrived, for --derived-answers
};

}  // namespace zvt_simulator

#endif  // ZVT_SIMULATOR_SESSION_H
