// The connection slot g_zvte: the one published connection and the number of calls that use it.

#include "connection_slot.h"

#include <pthread.h>

#include <new>

#include "mutex_lock.h"

namespace zvt {

// The published connection with the number of calls that use it.
struct PublishedConnection {
    zvte_connection *connection;
    unsigned users;
    bool withdrawn;
};

}  // namespace zvt

namespace {

using zvt::PublishedConnection;

// Guards g_zvte and the users counts: held only for a few instructions, never across a wait,
// so that a native never waits behind openNative's connect.
pthread_mutex_t g_slot_lock = PTHREAD_MUTEX_INITIALIZER;
// The one connection to the HAL daemon, or null.
PublishedConnection *g_zvte = nullptr;

// Under the slot lock, for a withdrawn connection: true when nobody uses it any more (the caller
// then closes it, outside the lock); otherwise cancels the waits of the users it still has (the
// cancel a user took was for its own wait). zvte_cancel never blocks, so it runs under the lock,
// where the connection cannot be closed under it.
bool settleWithdrawn(PublishedConnection *published) {
    if (published->users == 0) return true;
    zvte_cancel(published->connection);
    return false;
}

// Closes a withdrawn connection that nobody uses any more.
void closePublished(PublishedConnection *published) {
    zvte_close(published->connection);
    delete published;
}

}  // namespace

namespace zvt {

ConnectionUse::ConnectionUse() : published_(nullptr) {
    MutexLock lock(&g_slot_lock);
    published_ = g_zvte;
    if (published_ != nullptr) ++published_->users;
}

ConnectionUse::~ConnectionUse() {
    if (published_ == nullptr) return;
    bool last;
    {
        MutexLock lock(&g_slot_lock);
        --published_->users;
        last = published_->withdrawn && settleWithdrawn(published_);
    }
    if (last) closePublished(published_);
}

zvte_connection *ConnectionUse::get() const {
    return published_ != nullptr ? published_->connection : nullptr;
}

bool publishConnection(zvte_connection *connection) {
    auto *published = new (std::nothrow) PublishedConnection{connection, 0, false};
    if (published == nullptr) return false;
    MutexLock lock(&g_slot_lock);
    if (g_zvte != nullptr) {
        delete published;
        return false;
    }
    g_zvte = published;
    return true;
}

bool connectionPublished() {
    MutexLock lock(&g_slot_lock);
    return g_zvte != nullptr;
}

void withdrawConnection() {
    PublishedConnection *published;
    bool unused;
    {
        MutexLock lock(&g_slot_lock);
        published = g_zvte;
        if (published == nullptr) return;
        g_zvte = nullptr;
        published->withdrawn = true;
        // Ends the waits in progress (-EINTR) when it has users; the last one closes it.
        unused = settleWithdrawn(published);
    }
    if (unused) closePublished(published);
}

}  // namespace zvt
