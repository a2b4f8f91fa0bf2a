// The values the conformance kit sends, item by item (every one a valid payload), and the one
// call of the library's HAL client that sends each command with them.
#ifndef ZVT_CONFORM_VALUES_H
#define ZVT_CONFORM_VALUES_H

#include <stdint.h>

#include "exchange.h"
#include "protocol.h"
#include "zvte.h"

namespace zvtctl {

// What the daemon sends back, where the library puts it.
struct Reply {
    zvte_navigation_config navigation{};
    zvte_sensor_info info{};
    uint32_t ids[kFingerIdCapacity] = {};
    uint32_t id_count = kFingerIdCapacity;
};

// Appends a 32-bit word in host byte order.
void put_word(Bytes *bytes, uint32_t word);

// The payload that the library sends for the kit's values, built from the protocol table; used
// to replay a command on a raw socket.
Bytes payload_bytes(const zvt_tools::CommandInfo &command,
                    const zvte_navigation_config &navigation);

// One command through the library with the kit's values. The status, or the pre-upgrade value.
int64_t library_call(zvte_connection *c, const zvt_tools::CommandInfo &command,
                     const zvte_navigation_config &navigation, Reply *reply);

}  // namespace zvtctl

#endif  // ZVT_CONFORM_VALUES_H
