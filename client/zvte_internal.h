// Pieces shared by the HAL client's source files; nothing here is exported.
#ifndef ZVTE_INTERNAL_H
#define ZVTE_INTERNAL_H

#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <android/log.h>

#include "zvte.h"
#include "zvte_handle.h"

#define LOG_TAG "zvte_socket"
#define ALOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

// The connection guard that opens every operation on a handle but zvte_close(): logs the
// operation's name and gives -EIO. Cold: its call stays out of the way of the hot paths.
__attribute__((cold)) int zvte_disconnected(const char *operation);

#define ZVTE_GUARD(connection)                                                              \
    do {                                                                                    \
        if (__builtin_expect((connection) == nullptr, 0)) return zvte_disconnected(__func__); \
    } while (0)

// One item of a command's reply, daemon to library.
enum class ReplyItemKind : uint8_t {
    kFixed,    // size bytes: a record, a value, the response code
    kCount,    // a 32-bit count word n
    kCounted,  // n 32-bit words, n being the count word before this item
};

struct ReplyItem {
    ReplyItemKind kind;
    uint32_t size;  // kFixed only
};

// What the daemon sends back for one command: its items in wire order, the response code last.
// Reading a reply and recording what is still owed of it both walk this list.
struct ReplyShape {
    const ReplyItem *items;
    uint32_t item_count;
};

template <size_t N>
constexpr ReplyShape reply_of(const ReplyItem (&items)[N]) {
    return ReplyShape{items, static_cast<uint32_t>(N)};
}

// Every reply shape of the protocol.
constexpr ReplyItem kResponseCodeItem = {ReplyItemKind::kFixed, sizeof(int32_t)};
inline constexpr ReplyItem kCodeOnlyItems[] = {kResponseCodeItem};
inline constexpr ReplyItem kNavigationConfigItems[] = {
    {ReplyItemKind::kFixed, sizeof(zvte_navigation_config)}, kResponseCodeItem};
inline constexpr ReplyItem kSensorInfoItems[] = {
    {ReplyItemKind::kFixed, sizeof(zvte_sensor_info)}, kResponseCodeItem};
inline constexpr ReplyItem kPreUpgradeItems[] = {{ReplyItemKind::kFixed, sizeof(int64_t)},
                                                 kResponseCodeItem};
inline constexpr ReplyItem kFingerIdListItems[] = {
    {ReplyItemKind::kCount, 0}, {ReplyItemKind::kCounted, 0}, kResponseCodeItem};

// The response code alone: the fifteen commands without arguments and the five commands whose
// arguments go out only.
inline constexpr ReplyShape kCodeOnlyReply = reply_of(kCodeOnlyItems);
inline constexpr ReplyShape kNavigationConfigReply = reply_of(kNavigationConfigItems);
inline constexpr ReplyShape kSensorInfoReply = reply_of(kSensorInfoItems);
inline constexpr ReplyShape kPreUpgradeReply = reply_of(kPreUpgradeItems);
// The legacy upgrade's finger identifier list: count word, identifiers, response code.
inline constexpr ReplyShape kFingerIdListReply = reply_of(kFingerIdListItems);

// A place in a reply: the item reached and how many of its bytes have come. The count word is
// gathered here byte by byte, so that the counted item's size is known whenever the word ends.
struct ReplyPlace {
    const ReplyShape *shape;  // null when nothing is owed
    uint32_t item;
    uint64_t done;  // bytes of that item already read
    uint8_t count_word[4];
    uint32_t count;  // set once the count word is complete
};

// What a connection keeps besides its two endpoints. zvte_connect allocates the public record
// inside it, first, so that a handle and its state are one allocation.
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
    // Marks the frame as complete: from here on the daemon owes the reply of this shape.
    void frame_done(const ReplyShape &reply);

    // Reads the reply's next item into dst, which holds the whole item (a count word as a
    // uint32_t, the counted words as that many uint32_t). A failure leaves the reply's place
    // where it stopped: the rest is owed.
    int read_item(void *dst);
    // Reads and drops the rest of the reply.
    int drop_rest();
    // Reads the response code through the response handler.
    int response(int32_t command);

private:
    zvte_connection_state *state_;
    int status_;
    bool refused_;
    bool frame_started_ = false;
    bool frame_complete_ = false;
};

// Reads the response code that ends a command and turns it into a status, logging failures.
int zvt_handle_msg_response(Exchange &exchange, int32_t command);

#endif  // ZVTE_INTERNAL_H
