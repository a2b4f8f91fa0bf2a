#!/usr/bin/env python3
"""Writes the seed corpora: valid frames for each fuzz target, in each target's input layout.

Run from anywhere; rewrites fuzz/corpus/<target>/. The files are kept in the repository."""
import pathlib
import shutil
import struct

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"
OK, FAILURE, NOT_SUPPORTED = 0x00C03D06, 0x00C03D07, 0x00C03D08


def u32(*values):
    return b"".join(struct.pack("<I", v & 0xFFFFFFFF) for v in values)


def u64(value):
    return struct.pack("<Q", value & 0xFFFFFFFFFFFFFFFF)


def buf(data):
    return u32(len(data)) + data


def write(target, name, data):
    directory = ROOT / target
    directory.mkdir(parents=True, exist_ok=True)
    (directory / name).write_bytes(data)


# byte_buffer_fuzz: the stream, then the operations read from the end (count last).
BUFFER, READ, NULL_PLACE = 0, 1, 2


def with_operations(stream, operations):
    tail = [len(operations)]
    for op in operations:
        tail += list(op)
    return stream + bytes(reversed(tail))


write("byte_buffer_fuzz", "abc", with_operations(buf(b"abc"), [(BUFFER,)]))
write("byte_buffer_fuzz", "empty", with_operations(buf(b""), [(BUFFER,)]))
write("byte_buffer_fuzz", "three_buffers",
      with_operations(buf(b"\x01") + buf(b"") + buf(bytes(range(64))),
                      [(BUFFER,), (BUFFER,), (BUFFER,)]))
write("byte_buffer_fuzz", "word_then_buffer",
      with_operations(u32(7) + buf(b"xyz"), [(READ, 4), (NULL_PLACE,), (BUFFER,)]))
write("byte_buffer_fuzz", "cut_in_data", with_operations(u32(10) + b"abcd", [(BUFFER,)]))

# command_reply_fuzz: the daemon's replies, then the argument byte, then the command selector.
COMMANDS = [2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
            25, 26]


def command_seed(number, replies, argument=0):
    return replies + bytes([argument, COMMANDS.index(number)])


for number in COMMANDS:
    if number == 15:
        replies = u64(0x0000000100000002) + u32(OK)
    elif number == 16:
        replies = u32(2, 11, 12, OK)
    elif number == 19:
        replies = bytes(range(72)) + u32(OK)
    elif number == 26:
        replies = bytes(range(100, 156)) + u32(OK)
    else:
        replies = u32(OK)
    write("command_reply_fuzz", f"cmd{number:02}_ok", command_seed(number, replies, 5))
write("command_reply_fuzz", "cmd09_failure", command_seed(9, u32(FAILURE)))
write("command_reply_fuzz", "cmd22_not_supported", command_seed(22, u32(NOT_SUPPORTED)))
write("command_reply_fuzz", "cmd08_unknown_code", command_seed(8, u32(7)))
write("command_reply_fuzz", "cmd06_flags", command_seed(6, u32(OK, OK, OK), 0x11))
write("command_reply_fuzz", "cmd15_failure", command_seed(15, u64(5) + u32(FAILURE)))
write("command_reply_fuzz", "cmd16_capacity", command_seed(16, u32(5, 1, 2, 3, 4, 5, OK), 5))
write("command_reply_fuzz", "cmd16_overflow", command_seed(16, u32(6, 1, 2, 3, 4, 5, 6, OK), 5))
write("command_reply_fuzz", "cmd16_failure", command_seed(16, u32(2, 1, 2, FAILURE), 5))
write("command_reply_fuzz", "cmd26_failure",
      command_seed(26, bytes(56) + u32(FAILURE)))

# event_stream_fuzz: the event stream itself.
EVENTS = {
    "auth": u32(3, 1) + u64(2) + u64(3) + buf(b"token"),
    "auth_empty": u32(3, 1) + u64(2) + u64(3) + buf(b""),
    "auth_info": u32(4, 9),
    "user_id_valid": u32(5) + b"\x01",
    "selftest": u32(6, 0, 5),
    "checkerboard": u32(7, 1, 5),
    "image_quality": u32(8, 2, 5),
    "image_capacitance": u32(9, 0, 1),
    "subscription": u32(10, 1, 42) + buf(bytes(range(32))) + buf(b"\x03\x04"),
    "subscription_empty": u32(10, 0, 0) + buf(b"") + buf(b""),
    "dimensions": u32(11) + b"\xc0\x50",
    "inject": u32(12),
    "reset_pixel": u32(13, 1, 5),
    "afd_calibration": u32(14, 0, 5),
    "afd_rubber_stamp_calibration": u32(15, 2, 5),
    "afd_rubber_stamp": u32(16, 1, 5),
    "unknown_words": u32(2, 17, 0xFFFFFFFF) + u32(4, 1),
}
for name, frame in EVENTS.items():
    write("event_stream_fuzz", name, frame)
write("event_stream_fuzz", "all_events", b"".join(EVENTS.values()))

# connect_handshake_fuzz: the daemon's bytes (the descriptor message's data byte first), then
# the plan bytes: message length, descriptor kind, descriptor count, ordinary bytes first,
# close at once (last).
def handshake(stream, message_length=1, kind=0, count=1, before=1, close=1):
    return stream + bytes([message_length - 1, kind, count, before, close])


write("connect_handshake_fuzz", "ok", handshake(b"Z" + u32(OK)))
write("connect_handshake_fuzz", "two_fds_pipe", handshake(b"Z" + u32(FAILURE), kind=1, count=2))
write("connect_handshake_fuzz", "data_with_message",
      handshake(b"Z" + u32(OK)[:3] + u32(OK)[3:], message_length=4, kind=2))
write("connect_handshake_fuzz", "no_descriptor", handshake(b"Z" + u32(OK), count=0))
write("connect_handshake_fuzz", "bytes_first", handshake(b"xZ" + u32(OK), before=0))
# 0x11: no ordinary bytes first, and a signal reaches the client while it waits.
write("connect_handshake_fuzz", "signal_while_waiting", handshake(b"Z" + u32(OK), before=0x11))

# event_loop_fuzz: the event stream, then the fault bytes: injection answer, array copy that
# fails, NewByteArray that fails, callback that throws, interrupted at turn (last). Below 128 is
# "no fault"; 128 + k - 1 makes the k-th such call fail.
def loop_seed(stream, inject=4 * 3 + 1, copy=0, new_array=0, throws=0, interrupted=0):
    return stream + bytes([inject, copy, new_array, throws, interrupted])


for name, frame in EVENTS.items():
    write("event_loop_fuzz", name, loop_seed(frame))
write("event_loop_fuzz", "all_events", loop_seed(b"".join(EVENTS.values())))
write("event_loop_fuzz", "inject_null", loop_seed(EVENTS["inject"] * 2, inject=0))
write("event_loop_fuzz", "inject_elements_fail", loop_seed(EVENTS["inject"], inject=3))
write("event_loop_fuzz", "callback_throws", loop_seed(b"".join(EVENTS.values()), throws=130))
write("event_loop_fuzz", "new_array_fails",
      loop_seed(EVENTS["subscription"] + EVENTS["auth"], new_array=129))
write("event_loop_fuzz", "copy_fails", loop_seed(EVENTS["auth"] + EVENTS["subscription"], copy=129))
write("event_loop_fuzz", "interrupted", loop_seed(EVENTS["selftest"] * 3, interrupted=129))
write("event_loop_fuzz", "image_cut_short", loop_seed(u32(10, 1, 2, 64) + b"x" * 10))
