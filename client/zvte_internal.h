// Pieces shared by the HAL client's source files; nothing here is exported.
#ifndef ZVTE_INTERNAL_H
#define ZVTE_INTERNAL_H

#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <android/log.h>

#include "zvt_protocol.h"
#include "zvte.h"
#include "zvte_event_place.h"
#include "zvte_handle.h"

#define LOG_TAG "zvte_socket"
#define ALOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

// The connection guard that opens every operation on a handle but zvte_close(): logs the
// operation's name and gives -EIO.
int zvte_disconnected(const char *operation);

#define ZVTE_GUARD(connection)                                               \
    do {                                                                     \
        if ((connection) == nullptr) return zvte_disconnected(__func__);     \
    } while (0)

// A place in a command's reply: the item reached (the command's reply items, then the response
// code) and how many of its bytes have come. The count word is gathered here byte by byte, so
// that the counted item's size is known whenever the word ends.
struct ReplyPlace {
    const zvt_protocol::Command *command;  // null when nothing is owed
    uint32_t item;
    uint64_t done;  // bytes of that item already read
    uint8_t count_word[4];
    uint32_t count;  // set once the count word is complete
};

// What a connection keeps besides its two endpoints. zvte_connection_new allocates the public
// record inside it, first, so that a handle and its state are one allocation.
struct zvte_connection_state {
    zvte_connection handle;
    // Held for a command's whole exchange: frame, reply items, response code.
    pthread_mutex_t exchange_lock;
    // Where the reply in progress has got to. An exchange that ends before its reply does
    // (cancelled, or a count over the capacity) leaves it there: the rest of that reply is what
    // the daemon still owes, and the next exchange reads and drops it first.
    ReplyPlace reply;
    // A frame was cut short on the command channel: nothing can bring it back in step.
    bool out_of_step;
    // Where the event reader stands in the event stream (zvte_event_reader.h).
    zvte_event_place events;
};

inline zvte_connection_state *zvte_state_of(zvte_connection *connection) {
    return reinterpret_cast<zvte_connection_state *>(connection);
}

// One value of a frame item, in the order of the command's payload: a word or a record (its
// bytes, of the item's width), a block (its bytes and length), a text (its bytes and length,
// the NUL included).
struct FrameValue {
    const void *data;
    uint32_t length;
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

    // Writes the command's frame, its word and then each payload item from values, and marks
    // it complete: from then on the daemon owes its reply. A failure after part of the frame
    // went out leaves the command channel out of step.
    template <uint32_t kWord, size_t N>
    int send(const FrameValue (&values)[N]) {
        static_assert(N == zvt_protocol::command<kWord>().payload.count,
                      "one value per payload item");
        return send_frame(zvt_protocol::command<kWord>(), values);
    }
    template <uint32_t kWord>
    int send() {
        static_assert(zvt_protocol::command<kWord>().payload.count == 0, "a payload is due");
        return send_frame(zvt_protocol::command<kWord>(), nullptr);
    }

    // Reads the reply's next item into dst, which holds the whole item (a count word as a
    // uint32_t, the counted words as that many uint32_t, the response code as an int32_t). A
    // failure leaves the reply's place where it stopped: the rest is owed.
    int read_item(void *dst);
    // Reads and drops the rest of the reply.
    int drop_rest();
    // Reads the response code and turns it into a status, logging failures.
    int response();

private:
    int send_frame(const zvt_protocol::Command &command, const FrameValue *values);
    int write(const void *src, size_t n);

    zvte_connection_state *state_;
    int status_;
    bool refused_;
    bool frame_started_ = false;
    bool frame_complete_ = false;
};

#endif  // ZVTE_INTERNAL_H
