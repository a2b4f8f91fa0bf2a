// A small driver of the library's hot paths for system-call counting (strace -c -f) and
// instruction counting (valgrind --tool=callgrind): each mode repeats one path n times on a
// connection whose daemon side is written with plain POSIX calls (the benchmarks' Link), so that counts per item are the
// totals divided by n.
//
//   path_driver cancel N         N cancelled waits: zvte_socket_cancel, then zvte_socket_read
//   path_driver round-trip N     N command round trips through zvte_send_selftest
//   path_driver round-trip-limit N  the same round trips by the poll-then-transfer limit loop
//   path_driver events N         N test-result events read through the event primitives
//   path_driver events-limit N   the same events read by the poll-then-read limit loop
//   path_driver buffers N        N pre-filled 64 KiB byte buffers through zvte_get_byte_buffer_msg
//   path_driver buffers-limit N  the same buffers read by the limit loop (poll, read, malloc)
//
// The measured work of each mode is in a function of its own (measured_*), which callgrind's
// --toggle-collect can select. Exit status 0 when every item came through as written.

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "fixture.h"
#include "transfer.h"
#include "zvte.h"
#include "zvte_socket.h"

namespace {

constexpr uint32_t kImageBytes = 64 * 1024;

// One test-result event: event word 6, qualifier word, result word.
void write_events(int fd, size_t n) {
    std::vector<uint32_t> words;
    for (size_t i = 0; i < n; ++i) {
        words.push_back(ZVTE_CB_SELFTESTRESULT);
        words.push_back(0);
        words.push_back(static_cast<uint32_t>(i));
    }
    if (!zvt_bench::write_full(fd, words.data(), words.size() * sizeof(uint32_t))) exit(2);
}

__attribute__((noinline)) bool measured_cancel(zvte_socket_t *endpoint, size_t n) {
    uint32_t word;
    for (size_t i = 0; i < n; ++i) {
        if (zvte_socket_cancel(endpoint) != 0) return false;
        if (zvte_socket_read(endpoint, &word, sizeof(word)) != -EINTR) return false;
    }
    return true;
}

__attribute__((noinline)) bool measured_round_trip(zvte_connection *connection, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (zvte_send_selftest(connection) != 0) return false;
    }
    return true;
}

__attribute__((noinline)) bool measured_round_trip_limit(zvte_socket_t *endpoint, size_t n) {
    const uint32_t command = ZVTE_CMD_SELFTEST;
    for (size_t i = 0; i < n; ++i) {
        uint32_t response = 0;
        if (!zvt_bench::poll_write_full(endpoint, &command, sizeof(command)) ||
            !zvt_bench::poll_read_full(endpoint, &response, sizeof(response)) ||
            response != ZVTE_RESPONSE_OK)
            return false;
    }
    return true;
}

__attribute__((noinline)) bool measured_events(zvte_connection *connection, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        int32_t event;
        uint32_t qualifier, result;
        if (zvte_wait_event(connection, &event) != 0 || event != ZVTE_CB_SELFTESTRESULT) return false;
        if (zvte_get_msg(connection, &qualifier, sizeof(qualifier)) != 0) return false;
        if (zvte_get_msg(connection, &result, sizeof(result)) != 0 || result != i) return false;
    }
    return true;
}

__attribute__((noinline)) bool measured_events_limit(zvte_socket_t *endpoint, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t event, qualifier, result;
        if (!zvt_bench::poll_read_full(endpoint, &event, sizeof(event)) ||
            event != ZVTE_CB_SELFTESTRESULT)
            return false;
        if (!zvt_bench::poll_read_full(endpoint, &qualifier, sizeof(qualifier))) return false;
        if (!zvt_bench::poll_read_full(endpoint, &result, sizeof(result)) || result != i)
            return false;
    }
    return true;
}

__attribute__((noinline)) bool measured_buffer(zvte_connection *connection) {
    uint8_t *buffer = nullptr;
    uint32_t length = 0;
    const bool ok = zvte_get_byte_buffer_msg(connection, &buffer, &length) == 0 &&
                    length == kImageBytes && buffer[kImageBytes - 1] == 0xA5;
    free(buffer);
    return ok;
}

__attribute__((noinline)) bool measured_buffer_limit(zvte_socket_t *endpoint) {
    uint32_t length = 0;
    if (!zvt_bench::poll_read_full(endpoint, &length, sizeof(length)) || length != kImageBytes)
        return false;
    auto *buffer = static_cast<uint8_t *>(malloc(length));
    const bool ok = buffer != nullptr && zvt_bench::poll_read_full(endpoint, buffer, length) &&
                    buffer[kImageBytes - 1] == 0xA5;
    free(buffer);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr,
                "usage: %s cancel|round-trip|round-trip-limit|events|events-limit|buffers|"
                "buffers-limit N\n",
                argv[0]);
        return 2;
    }
    const char *mode = argv[1];
    const size_t n = strtoul(argv[2], nullptr, 10);
    zvt_bench::Link link;
    zvte_connection *connection = link.connection();
    zvte_socket_t *events = link.event();
    const int peer = link.event_peer();

    bool ok = false;
    if (strcmp(mode, "cancel") == 0) {
        ok = measured_cancel(events, n);
    } else if (strcmp(mode, "round-trip") == 0 || strcmp(mode, "round-trip-limit") == 0) {
        // The daemon's side answers every command word with ZVTE_RESPONSE_OK.
        zvt_bench::Responder responder(link.command_peer());
        ok = mode[10] == '\0' ? measured_round_trip(connection, n)
                              : measured_round_trip_limit(link.command(), n);
    } else if (strcmp(mode, "events") == 0 || strcmp(mode, "events-limit") == 0) {
        write_events(peer, n);
        ok = mode[6] == '\0' ? measured_events(connection, n) : measured_events_limit(events, n);
    } else if (strcmp(mode, "buffers") == 0 || strcmp(mode, "buffers-limit") == 0) {
        std::vector<uint8_t> image(sizeof(uint32_t) + kImageBytes, 0xA5);
        memcpy(image.data(), &kImageBytes, sizeof(kImageBytes));
        const bool limit = mode[7] != '\0';
        ok = true;
        for (size_t i = 0; i < n && ok; ++i) {
            ok = zvt_bench::write_full(peer, image.data(), image.size()) &&
                 (limit ? measured_buffer_limit(events) : measured_buffer(connection));
        }
    } else {
        fprintf(stderr, "unknown mode %s\n", mode);
        return 2;
    }
    if (!ok) fprintf(stderr, "%s: an item did not come through as written\n", mode);
    return ok ? 0 : 1;
}
