// The fake HAL daemon of the tests and benchmarks, written with plain POSIX calls: it listens at a
// path (or its user makes socket pairs with open_channel), accepts a client and passes it the
// event channel as the daemon does, keeps the daemon's ends of both channels, writes what its
// user scripts (or answers every command by itself), reads what the library sent, and closes and
// removes everything it made.
//
// It uses nothing of the library under test, so the library's own tests may trust it: its
// descriptor passing is fd_passing.c unless its user gives another (a benchmark may give the
// library's). It needs no test framework either, for the JVM peers' shared libraries, the
// benchmarks and the fuzz targets.
#ifndef ZVT_FAKE_DAEMON_H
#define ZVT_FAKE_DAEMON_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zvt_test {

using Bytes = std::vector<uint8_t>;

// ---- Plain transfers ----

// Writes all n bytes with send() and MSG_NOSIGNAL, again after EINTR; false (errno set) when a
// send failed.
bool send_all(int fd, const void *data, size_t n);
inline bool send_all(int fd, const Bytes &bytes) {
    return send_all(fd, bytes.data(), bytes.size());
}
// Reads exactly n bytes with read(), waiting as needed; false at end of stream or on an error.
bool read_full(int fd, void *dst, size_t n);
// Reads until `wanted` bytes have come, the stream has ended, or no byte came for wait_ms
// (-1: no limit); what came.
Bytes read_some(int fd, size_t wanted, int wait_ms);
// Every byte that can be read from fd right now, without waiting.
Bytes read_available(int fd);

// ---- Sockets and folders ----

// A Unix-domain stream socket (close-on-exec) listening at path, after removing whatever was
// there; -1 with errno set (ENAMETOOLONG for a path too long for an address). Allocates nothing,
// so a forked child of a threaded process may call it.
int listen_at(const std::string &path, int backlog = 4);
// Waits up to timeout_ms (-1: no limit) for a connection on listener and accepts it
// (close-on-exec). -1 with errno set: ETIMEDOUT when none came, ECANCELED when stop_fd (unless
// -1) became readable first, or what accept() failed with.
int accept_within(int listener, int timeout_ms, int stop_fd = -1);
// A connected pair of stream sockets (close-on-exec); false with errno set.
bool open_channel(int *daemon_end, int *library_end);

// The temporary folder: $TMPDIR when it is set and not empty, else /tmp.
std::string temp_root();
// A fresh folder <prefix>-XXXXXX in the temporary folder; empty with errno set on failure.
std::string make_temp_folder(const std::string &prefix);
// Removes path and, for a folder, everything below it.
void remove_tree(const std::string &path);

// ---- Passing the event channel ----

// How a daemon hands a descriptor to its client: 0, or -1 with errno set.
using PassDescriptor = int (*)(int socket, int fd);
// One data byte 'Z' and one SCM_RIGHTS control message with fd (fd_passing.c).
int pass_descriptor(int socket, int fd);
// What a daemon owes a new client first thing: one end of a new socket pair passed as its event
// channel. Returns the daemon's end, or -1 with errno set. With pass_descriptor it allocates
// nothing, so a forked child of a threaded process may call it.
int pass_event_channel(int command, PassDescriptor pass = pass_descriptor);

// What the daemon does with a client it has accepted.
struct Greeting {
    bool event_channel = true;  // passes it the event channel first
    Bytes bytes;                // then sends it these on the command channel
    bool keep = true;           // false: then closes the connection
};

// ---- The daemon ----

class FakeDaemon {
public:
    FakeDaemon() = default;
    // close().
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon &) = delete;
    FakeDaemon &operator=(const FakeDaemon &) = delete;

    // Listens at path (whatever was there removed first); false with errno set.
    bool listen(const std::string &path, int backlog = 4);
    // Listens at daemon.sock in a fresh folder zvt-daemon-XXXXXX of the temporary folder, which
    // goes with the listener.
    bool listen_in_temp_folder(int backlog = 4);
    const std::string &path() const { return path_; }
    // The folder listen_in_temp_folder made (empty after listen()).
    const std::string &folder() const { return folder_; }
    // Closes the listener and removes the socket file and the folder made for it; the client's
    // channels stay open.
    void stop_listening();
    // The descriptor passing of the greetings from now on.
    void pass_with(PassDescriptor pass) { pass_ = pass; }

    // Accepts the next client within timeout_ms (-1: no limit) and greets it. The daemon's ends
    // of its channels (-1 for those it has not) replace the previous client's, which are closed.
    // False when nobody came or the greeting failed (errno set).
    bool accept_client(int timeout_ms = -1, const Greeting &greeting = Greeting());
    // The next connection within timeout_ms, not greeted; the caller owns it. -1 when none came.
    int accept_connection(int timeout_ms = -1);
    // Takes every connection waiting in the listen queue without greeting it, reads what each one
    // has sent so far, without waiting, and closes it. Returns how many there were; *bytes_sent
    // (unless null) is how many bytes they had sent in all.
    int take_pending(size_t *bytes_sent = nullptr);

    // Accepts and greets clients on a thread of its own until stop(). False (errno set) when the
    // thread could not be started.
    bool serve(const Greeting &greeting = Greeting());
    // Waits up to timeout_ms for a client accepted since the last call that reported one; false
    // when none came.
    bool await_client(int timeout_ms);
    // Ends serve() and waits for its thread.
    void stop();

    // The daemon's ends of the current client's channels; -1 when closed or absent.
    int command() const;
    int event() const;
    void close_command();
    void close_event();
    void close_client();
    // Hands the daemon's end of a channel to the caller, who closes it; -1 when there is none.
    int release_command();
    int release_event();

    // Stops serving, closes the client's ends and stops listening.
    void close();

private:
    // The new client's ends replace the current ones; counted for await_client().
    void adopt(int command, int event);
    bool greet(int fd, const Greeting &greeting);
    void serve_loop(Greeting greeting);

    PassDescriptor pass_ = pass_descriptor;
    std::string path_;
    std::string folder_;
    int listener_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::thread server_;

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    int command_ = -1;
    int event_ = -1;
    long clients_ = 0;
    long reported_ = 0;
};

// ---- Answering every command ----

// How a daemon answers every command word by itself.
struct Answers {
    explicit Answers(uint32_t answer_word) : answer(answer_word) {}
    uint32_t answer;  // written after each 4-byte command word
    // After the answer to this command word (0: none), `event` goes out on event_fd.
    uint32_t trigger = 0;
    Bytes event;
    int event_fd = -1;
    // Counted for each command word before its answer leaves (null: not counted).
    std::atomic<uint64_t> *answered = nullptr;
    // For a benchmark's round trips: after each answer, wait for the next command word by
    // reading without blocking for up to this many microseconds before a blocking read (0: block
    // at once). The peer's CPU then never sleeps between the round trips of a run, so that how
    // soon the next command comes does not decide what waking it costs.
    unsigned busy_wait_us = 0;
};

// Reads 4-byte command words on fd and answers each as `answers` says, until the stream ends or
// an answer cannot be written; then it shuts fd down, so that no wait of the library's is left
// hanging. Each command costs the peer one read and one send (and one send of the event after
// its trigger), or with busy_wait_us the non-blocking reads that find nothing until it comes.
void answer_commands(int fd, const Answers &answers);

// answer_commands() on a thread of its own, which first calls on_start (unless null). Its
// destruction shuts fd down (end of stream on both sides) and waits for the thread; fd stays the
// caller's.
class Responder {
public:
    Responder(int fd, Answers answers, void (*on_start)() = nullptr);
    ~Responder();
    Responder(const Responder &) = delete;
    Responder &operator=(const Responder &) = delete;

private:
    int fd_;
    Answers answers_;
    std::thread thread_;
};

}  // namespace zvt_test

#endif  // ZVT_FAKE_DAEMON_H
