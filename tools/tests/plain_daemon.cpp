#include "plain_daemon.h"

#include <errno.h>
#include <string.h>

#include <gtest/gtest.h>

namespace zvt_tools_test {

PlainDaemon::PlainDaemon() {
    EXPECT_TRUE(daemon_.listen_in_temp_folder(4)) << "cannot listen: " << strerror(errno);
}

bool PlainDaemon::accept_and_drop(const Bytes &first, int timeout_ms) {
    zvt_test::Greeting greeting;
    greeting.event_channel = false;
    greeting.bytes = first;
    greeting.keep = false;
    return daemon_.accept_client(timeout_ms, greeting);
}

void PlainDaemon::send(int fd, const Bytes &bytes) {
    if (!zvt_test::send_all(fd, bytes)) ADD_FAILURE() << "send: " << strerror(errno);
}

Bytes u64_bytes(uint64_t value) {
    Bytes out(8);
    memcpy(out.data(), &value, 8);
    return out;
}

}  // namespace zvt_tools_test
