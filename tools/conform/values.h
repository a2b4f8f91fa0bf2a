// The values the conformance kit sends, item by item (every one a valid payload); the kit sends
// each command through its row of the protocol table with them.
#ifndef ZVT_CONFORM_VALUES_H
#define ZVT_CONFORM_VALUES_H

#include <stdint.h>

#include "exchange.h"
#include "protocol.h"
#include "zvte.h"

namespace zvtctl {

// What the kit sends and what the daemon sends back, where the library puts it.
using Reply = zvt_tools::CommandValues;

// Appends a 32-bit word in host byte order.
void put_word(Bytes *bytes, uint32_t word);

// The kit's values for the command's payload (navigation for a navigation record), with room for
// kFingerIdCapacity finger identifiers.
Reply kit_values(const zvt_tools::CommandInfo &command,
                 const zvte_navigation_config &navigation);

// The payload that the library sends for the kit's values; used to replay a command on a raw
// socket.
Bytes payload_bytes(const zvt_tools::CommandInfo &command,
                    const zvte_navigation_config &navigation);

// One command through its row with the kit's values; the reply is left in *reply. The status,
// or the pre-upgrade value.
int64_t library_call(zvte_connection *c, const zvt_tools::CommandInfo &command,
                     const zvte_navigation_config &navigation, Reply *reply);

}  // namespace zvtctl

#endif  // ZVT_CONFORM_VALUES_H
