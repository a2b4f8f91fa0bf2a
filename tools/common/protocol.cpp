#include "protocol.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

namespace zvt_tools {
namespace {

// An answer item, which the library sends back, comes after everything the daemon sends.
constexpr bool answers_come_last() {
    for (const Event &event : zvt_protocol::kEvents) {
        for (uint32_t i = 0; i + 1 < event.payload.count; ++i) {
            if (event.payload[i].kind == Kind::kAnswer &&
                event.payload[i + 1].kind != Kind::kAnswer)
                return false;
        }
    }
    return true;
}
static_assert(answers_come_last(), "an event's answer items follow what the daemon sends");

uint32_t sent_count(const Event &event) {
    uint32_t count = 0;
    while (count < event.payload.count && event.payload[count].kind != Kind::kAnswer) ++count;
    return count;
}

struct ErrnoName {
    int value;
    const char *name;
    const char *meaning;
};

const ErrnoName kErrnoNames[] = {
    {EIO, "-EIO", "no connection, a failure response or an unknown response code from the daemon"},
    {EOPNOTSUPP, "-EOPNOTSUPP", "the daemon does not support this command"},
    {EINTR, "-EINTR", "the wait was cancelled"},
    {EOVERFLOW, "-EOVERFLOW", "the daemon sent more items than there is room for"},
    {EMSGSIZE, "-EMSGSIZE", "the daemon announced a block larger than the library takes"},
    {EINVAL, "-EINVAL", "invalid argument"},
    {ENOMEM, "-ENOMEM", "out of memory"},
    {EPIPE, "-EPIPE", "the daemon closed the channel"},
    {ECONNRESET, "-ECONNRESET", "the daemon reset the connection"},
    {EAGAIN, "-EAGAIN", "resource temporarily unavailable"},
    {EBADF, "-EBADF", "bad descriptor"},
    {ENOENT, "-ENOENT", "no such file or directory"},
    {ECONNREFUSED, "-ECONNREFUSED", "no daemon is listening on the socket"},
    {EACCES, "-EACCES", "permission denied"},
};

const ErrnoName *errno_name(int status) {
    for (const ErrnoName &entry : kErrnoNames) {
        if (-entry.value == status) return &entry;
    }
    return nullptr;
}

}  // namespace

const std::vector<const Command *> &commands() {
    static const std::vector<const Command *> kByWord = [] {
        std::vector<const Command *> rows;
        for (const Command &command : zvt_protocol::kCommands) rows.push_back(&command);
        std::sort(rows.begin(), rows.end(),
                  [](const Command *a, const Command *b) { return a->word < b->word; });
        return rows;
    }();
    return kByWord;
}

const Command *find_command(const std::string &spelling) {
    for (const Command *command : commands()) {
        if (spelling == command->name || spelling == command->constant ||
            (command->alias != nullptr && spelling == command->alias)) {
            return command;
        }
    }
    char *end = nullptr;
    const unsigned long word = strtoul(spelling.c_str(), &end, 10);
    const bool number =
        !spelling.empty() && isdigit(static_cast<unsigned char>(spelling[0])) && *end == '\0';
    return number && word <= UINT32_MAX ? find_command(static_cast<uint32_t>(word)) : nullptr;
}

Items sent_items(const Event &event) { return Items{event.payload.items, sent_count(event)}; }

Items answer_items(const Event &event) {
    const uint32_t sent = sent_count(event);
    return Items{event.payload.items + sent, event.payload.count - sent};
}

std::string response_code(uint32_t code) {
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", code);
    return text;
}

std::string response_name(uint32_t code) {
    switch (code) {
        case ZVTE_RESPONSE_OK: return "OK";
        case ZVTE_RESPONSE_FAILURE: return "FAILURE";
        case ZVTE_RESPONSE_NOT_SUPPORTED: return "NOT_SUPPORTED";
        default: return "code " + response_code(code);
    }
}

std::string status_name(int status) {
    if (status == 0) return "OK";
    if (status == 1) return "PEER_CLOSED";
    if (status == 16) return "SOCKET_CONDITION";
    if (status > 0) return "status " + std::to_string(status);
    const ErrnoName *name = errno_name(status);
    return name != nullptr ? name->name : "-errno " + std::to_string(-status);
}

std::string status_meaning(int status) {
    if (status == 0) return "success";
    if (status == 1) return "the daemon closed the channel";
    if (status == 16) return "the socket reported an error or a hang-up";
    const ErrnoName *name = errno_name(status);
    return name != nullptr ? name->meaning : "system error";
}

}  // namespace zvt_tools
