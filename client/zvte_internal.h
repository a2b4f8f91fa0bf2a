// Pieces shared by the HAL client's source files; nothing here is exported.
#ifndef ZVTE_INTERNAL_H
#define ZVTE_INTERNAL_H

#include <errno.h>
#include <pthread.h>
#include <stdint.h>

#include <android/log.h>

#include "zvte.h"
#include "zvte_handle.h"

#define LOG_TAG "zvte_socket"
#define ALOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

// The connection guard that opens every operation on a handle but zvte_close(): logs the
// operation's name and gives -EIO.
int zvte_disconnected(const char *operation);

#define ZVTE_GUARD(connection)                                    \
    do {                                                          \
        if ((connection) == nullptr) return zvte_disconnected(__func__); \
    } while (0)

// The size of the response code that ends every reply.
constexpr uint64_t kResponseCode = 4;

// What a connection keeps besides its two endpoints. zvte_connect allocates the public record
// inside it, first, so that a handle and its state are one allocation.
struct zvte_connection_state {
    zvte_connection handle;
    // Held for a command's whole exchange: frame, reply items, response code.
    pthread_mutex_t exchange_lock;
    // Reply bytes the daemon still owes for an exchange that ended early (cancelled, or a
    // count over the capacity); the next exchange reads and drops them first.
    uint64_t owed;
    // The count word of a legacy upgrade reply that was cut inside the word: its bytes so far.
    // Once complete, its identifiers and the response code are owed too.
    uint8_t count_word[4];
    uint32_t count_have;  // 1 to 3 while the word is cut; 0 otherwise
    // A frame was cut short on the command channel: nothing can bring it back in step.
    bool out_of_step;
};

// One command's exchange on the command channel, under the connection's exchange lock. It first
// drops what an earlier exchange left owed, then tracks how far its own frame and reply got, so
// that the connection knows afterwards whether its command channel is still in step.
class Exchange {
public:
    // Takes the lock and catches up; status() tells whether the exchange may go on.
    Exchange(zvte_connection *connection, const char *operation);
    ~Exchange();
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;

    // 0 when the command may be written; else the status that ends it before anything is
    // written (-EIO out of step, or what the catch-up read returned).
    int status() const { return status_; }
    // True when the exchange was refused because the command channel is out of step.
    bool refused() const { return refused_; }

    // Frame items, library to daemon. A failure after part of the frame went out leaves the
    // command channel out of step.
    int write(const void *src, size_t n);
    int write_word(uint32_t word) { return write(&word, sizeof(word)); }
    // A block as a length-prefixed byte buffer. It always follows the command word, so the frame
    // has begun already: any failure cuts it.
    int write_block(const void *data, uint32_t length);
    // Marks the frame as complete: from here on the daemon owes reply_bytes (more may be added).
    void frame_done(uint64_t reply_bytes);

    // Reply items, daemon to library; a failure leaves the bytes not yet read owed.
    int read(void *dst, size_t n);
    // The legacy upgrade's count word: after it, 4 × count + 4 more bytes are owed.
    int read_count(uint32_t *count);
    // Reads and drops n owed bytes of this exchange's reply.
    int drop(uint64_t n);
    // Reads the response code through the response handler.
    int response(int32_t command);

private:
    zvte_connection_state *state_;
    int status_;
    bool refused_;
    bool frame_started_ = false;
    bool frame_complete_ = false;
    uint64_t remaining_ = 0;  // reply bytes still to come in this exchange
};

// Reads the response code that ends a command and turns it into a status, logging failures.
int zvt_handle_msg_response(Exchange &exchange, int32_t command);

#endif  // ZVTE_INTERNAL_H
