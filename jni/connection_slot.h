// The Java bridge's connection slot (g_zvte): publishing, withdrawing and using the one
// connection. Nothing here is exported.
#ifndef ZVT_CONNECTION_SLOT_H
#define ZVT_CONNECTION_SLOT_H

#include <type_traits>

#include "zvte.h"

namespace zvt {

// A reference to the published connection (g_zvte), held for one call or for a whole run of the
// event loop; it holds null when no connection is published. A connection withdrawn by
// releaseNative stays open until its last reference is dropped, so that no call ever uses a
// handle or a descriptor number after its close. The handle is read through get() only, so that
// it cannot outlive the reference unnoticed.
class ConnectionUse {
public:
    ConnectionUse();
    ~ConnectionUse();
    ConnectionUse(const ConnectionUse &) = delete;
    ConnectionUse &operator=(const ConnectionUse &) = delete;
    zvte_connection *get() const;

private:
    struct PublishedConnection *published_;
};
// A handle taken as `zvte_connection *c = ConnectionUse();` would outlive its reference.
static_assert(!std::is_convertible<ConnectionUse, zvte_connection *>::value,
              "a ConnectionUse must not convert to a raw handle");

// Makes connection the published one; false (nothing published) when the slot is taken or its
// record cannot be allocated. openNative publishes under its connection lock.
bool publishConnection(zvte_connection *connection);
// True while a connection is published.
bool connectionPublished();
// Empties the slot at once. The connection is closed now when nobody uses it; otherwise its
// waits are cancelled (each user that returns cancels again, for any user still waiting) and
// the last user closes it.
void withdrawConnection();

}  // namespace zvt

#endif  // ZVT_CONNECTION_SLOT_H
