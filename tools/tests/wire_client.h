// A client of the simulator written with plain POSIX calls, so that the simulator is checked
// against the wire format itself and not against the library it is built on.
#ifndef ZVT_TOOLS_TEST_WIRE_CLIENT_H
#define ZVT_TOOLS_TEST_WIRE_CLIENT_H

#include <stdint.h>

#include <string>

#include "test_support.h"

namespace zvt_tools_test {

using zvt_test::Bytes;

Bytes text(const std::string &value);
Bytes u64(uint64_t value);
// A length word and the bytes.
Bytes block(const Bytes &bytes);

class WireClient {
public:
    // Connects and receives the event channel. connected() tells whether both worked.
    explicit WireClient(const std::string &path, int fd_timeout_ms = 10000);
    ~WireClient();
    WireClient(const WireClient &) = delete;
    WireClient &operator=(const WireClient &) = delete;

    bool connected() const { return event_ >= 0; }
    int command() const { return command_; }
    int event() const { return event_; }
    // The data byte of the message that carried the event channel.
    uint8_t data_byte() const { return data_byte_; }
    // Waits for the event channel that did not come within the first timeout.
    bool receive_event_channel(int timeout_ms);
    void close_event();
    void close_command();

    void send(const Bytes &bytes);
    // Reads exactly n bytes; what arrived before a timeout or end of stream otherwise.
    Bytes read(int fd, size_t n, int timeout_ms = 10000);
    // True when nothing arrives on fd for ms milliseconds.
    bool silent(int fd, int ms);
    // True when fd reaches end of stream within the timeout.
    bool closed_by_peer(int fd, int timeout_ms = 10000);

private:
    int command_ = -1;
    int event_ = -1;
    uint8_t data_byte_ = 0;
};

}  // namespace zvt_tools_test

#endif  // ZVT_TOOLS_TEST_WIRE_CLIENT_H
