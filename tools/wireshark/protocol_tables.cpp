// Writes zvt_protocol.lua, the tables the Wireshark dissector zvt.lua decodes by: every command
// and event of the protocol description with its items, the records' fields, the response codes,
// and the capture file's link type, interfaces and notes. A new row in the description reaches
// the dissector through here, with no edit to the Lua.
//   usage: protocol_tables OUTPUT
#include <stdio.h>

#include <string>
#include <vector>

#include "capture.h"
#include "wire.h"

namespace {

using namespace zvt_protocol;

// The names of the description's enumerations. A switch over each, so that a new kind fails the
// build (-Wswitch) until the dissector has learnt it.
const char *kind_name(Kind kind) {
    switch (kind) {
        case Kind::kByte: return "byte";
        case Kind::kWord: return "word";
        case Kind::kLong: return "long";
        case Kind::kRecord: return "record";
        case Kind::kBlock: return "block";
        case Kind::kText: return "text";
        case Kind::kCount: return "count";
        case Kind::kCounted: return "counted";
        case Kind::kAnswer: return "answer";
    }
    return "?";
}

const char *show_name(Show show) {
    switch (show) {
        case Show::kUnsigned: return "unsigned";
        case Show::kSigned: return "signed";
        case Show::kHex: return "hex";
        case Show::kByteCount: return "bytecount";
    }
    return "?";
}

const char *field_kind_name(FieldKind kind) {
    switch (kind) {
        case FieldKind::kFlag: return "flag";
        case FieldKind::kInvertedFlag: return "inverted";
        case FieldKind::kInteger: return "integer";
        case FieldKind::kUnsigned: return "unsigned";
        case FieldKind::kText: return "text";
        case FieldKind::kBytes: return "bytes";
        case FieldKind::kSize: return "size";
    }
    return "?";
}

// A Lua string literal.
std::string quoted(const char *text) {
    std::string out = "\"";
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c == '"' || *c == '\\') out += '\\';
        out += *c;
    }
    return out + "\"";
}

std::string item_table(const Item &item) {
    std::string out = "{kind = " + quoted(kind_name(item.kind)) + ", name = " + quoted(item.name) +
                      ", field = " + quoted(item.field) +
                      ", show = " + quoted(show_name(item.show));
    if (item.record != nullptr) out += ", record = " + quoted(item.record->name);
    return out + "}";
}

std::string items_table(const Items &items) {
    std::string out = "{";
    for (const Item &item : items) out += (out.size() > 1 ? ", " : "") + item_table(item);
    return out + "}";
}

// Every record that an item of a command or an event holds, each once.
std::vector<const Record *> records() {
    std::vector<const Record *> found;
    auto add = [&found](const Items &items) {
        for (const Item &item : items) {
            bool known = item.record == nullptr;
            for (const Record *record : found) known = known || record == item.record;
            if (!known) found.push_back(item.record);
        }
    };
    for (const Command &command : kCommands) {
        add(command.payload);
        add(command.reply);
    }
    for (const Event &event : kEvents) add(event.payload);
    return found;
}

void print_tables(FILE *out) {
    namespace capture = zvt_tools::capture;
    fprintf(out,
            "-- Written by protocol_tables from protocol/zvt_protocol.h: edit that, not this.\n"
            "return {\nlink_type = %u,\ninterfaces = {",
            capture::kLinkType);
    for (const char *name : capture::kInterfaceNames) fprintf(out, "%s, ", quoted(name).c_str());
    fprintf(out, "},\nnotes = {");
    for (size_t kind = 0; kind < sizeof(capture::kNoteNames) / sizeof(capture::kNoteNames[0]);
         ++kind) {
        const char *name = capture::kNoteNames[kind];
        if (name != nullptr) fprintf(out, "[%zu] = %s, ", kind, quoted(name).c_str());
    }
    fprintf(out,
            "},\nresponse = %s,\nresponses = {[%u] = \"OK\", [%u] = \"FAILURE\", "
            "[%u] = \"NOT_SUPPORTED\"},\nrecords = {\n",
            item_table(kResponseCode).c_str(), ZVTE_RESPONSE_OK, ZVTE_RESPONSE_FAILURE,
            ZVTE_RESPONSE_NOT_SUPPORTED);
    for (const Record *record : records()) {
        fprintf(out, "  [%s] = {size = %u, fields = {\n", quoted(record->name).c_str(),
                record->size);
        for (uint32_t i = 0; i < record->field_count; ++i) {
            const Field &field = record->fields[i];
            fprintf(out, "    {name = %s, offset = %u, width = %u, kind = %s, shown = %s},\n",
                    quoted(field.name).c_str(), field.offset, field.width,
                    quoted(field_kind_name(field.kind)).c_str(),
                    zvt_tools::shown_field(field) ? "true" : "false");
        }
        fprintf(out, "  }},\n");
    }
    fprintf(out, "},\ncommands = {\n");
    for (const Command &command : kCommands) {
        fprintf(out, "  [%u] = {name = %s, constant = %s,\n    payload = %s,\n    reply = %s},\n",
                command.word, quoted(command.name).c_str(), quoted(command.constant).c_str(),
                items_table(command.payload).c_str(), items_table(command.reply).c_str());
    }
    fprintf(out, "},\nevents = {\n");
    for (const Event &event : kEvents) {
        fprintf(out, "  [%u] = {name = %s,\n    payload = %s},\n", event.word,
                quoted(event.constant).c_str(), items_table(event.payload).c_str());
    }
    fprintf(out, "},\n}\n");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: protocol_tables OUTPUT\n");
        return 2;
    }
    FILE *out = fopen(argv[1], "w");
    if (out == nullptr) {
        perror(argv[1]);
        return 1;
    }
    print_tables(out);
    const bool failed = ferror(out) != 0;
    if (fclose(out) != 0 || failed) {
        perror(argv[1]);
        remove(argv[1]);
        return 1;
    }
    return 0;
}
