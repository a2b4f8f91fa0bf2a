#!/usr/bin/env python3
"""usage: python3 scripts/stages/45-trace-demo-compare.py TRACE.jsonl TSHARK.json

Compares what tshark decoded with the dissector (tshark -T json --no-duplicate-keys -J zvte,
over the capture of a run) with zvt_trace --json's trace of the same run: every command, reply,
event and injection answer, stream by stream in order, by name, number or word, response code
and name, and field by field both ways (a field that only one of them shows is a difference);
and the session notes in order. Exits 0 when they agree, 1 with the differences otherwise.
(scripts/stages/45-trace-demo.sh runs it.)
"""
import json
import sys

FRAMES = ("command", "reply", "event", "answer")
NOTES = ("connect", "event-channel", "close", "stop")
PREFIX = "zvte.field."


def listed(value):
    return value if isinstance(value, list) else [value]


def hex_text(value):
    return value.replace(":", "").lower()


def field_values(tree):
    """A frame's fields as tshark gives them: key -> {"value": [...], "length", "text", "count"}."""
    found = {}
    for name, value in tree.items():
        if not name.startswith(PREFIX):
            continue
        key = name[len(PREFIX):]
        if key.endswith("_tree"):
            for inner, shown in value.items():
                base, _, part = inner[len(PREFIX):].rpartition(".")
                found.setdefault(base, {})[part] = shown
            continue
        base, _, part = key.rpartition(".")
        if part == "count" and base:
            found.setdefault(base, {})["count"] = value
        else:
            found.setdefault(key, {})["value"] = listed(value)
    return found


def same_field(key, expected, shown):
    """Whether tshark's field agrees with the trace's value; a reason when it does not."""
    values = shown.get("value", [])
    if isinstance(expected, dict) and "values" in expected:
        got = [int(v) for v in values]
        if int(shown.get("count", -1)) != expected["count"] or got != expected["values"]:
            return f"{key}: trace {expected}, tshark count {shown.get('count')} words {got}"
        return None
    if isinstance(expected, dict):
        data = hex_text(values[0]) if values else ""
        if int(shown.get("length", -1)) != expected["length"]:
            return f"{key}: trace length {expected['length']}, tshark {shown.get('length')}"
        if not data.startswith(expected.get("bytes", "")):
            return f"{key}: trace bytes {expected.get('bytes')}, tshark {data[:32]}"
        return None
    if len(values) != 1:
        return f"{key}: trace {expected!r}, tshark {values}"
    got = values[0]
    if isinstance(expected, bool) or not isinstance(expected, (int, str)):
        return f"{key}: trace {expected!r} is no field value"
    if isinstance(expected, int):
        agree = got.lstrip("-").isdigit() and int(got) == expected
    elif expected.startswith("0x"):
        agree = got.lower() == expected.lower()
    else:
        agree = got == expected or hex_text(got) == expected
    return None if agree else f"{key}: trace {expected!r}, tshark {got!r}"


def compare_frame(traced, tree, packet):
    """The differences between one frame of the trace and the frame tshark decoded."""
    problems = []
    for key, tshark_key in (("client", "zvte.client"), ("channel", "zvte.channel"),
                            ("dir", "zvte.dir")):
        if str(traced[key]) != str(packet.get(tshark_key)):
            problems.append(f"{key}: trace {traced[key]!r}, tshark {packet.get(tshark_key)!r}")
    for key in ("command", "number", "event", "word", "response", "response_name"):
        expected, got = traced.get(key), tree.get("zvte." + key)
        if expected is None and got is None:
            continue
        if expected is None or got is None or str(expected).lower() != str(got).lower():
            problems.append(f"{key}: trace {expected!r}, tshark {got!r}")
    shown = field_values(tree)
    for key, expected in traced["fields"].items():
        if key not in shown:
            problems.append(f"{key}: in the trace only")
        else:
            problem = same_field(key, expected, shown[key])
            if problem:
                problems.append(problem)
    problems += [f"{key}: in tshark only" for key in shown if key not in traced["fields"]]
    return problems


def compare_note(traced, tree):
    expected = {"client": traced["client"], "data_byte": traced.get("data_byte"),
                "channel": traced.get("channel"), "by": traced.get("by")}
    got = {"client": int(tree.get("zvte.client", -1)), "data_byte": tree.get("zvte.data_byte"),
           "channel": tree.get("zvte.channel"), "by": tree.get("zvte.by")}
    if got["data_byte"] is not None:
        got["data_byte"] = int(got["data_byte"])
    return [] if expected == got else [f"trace {expected}, tshark {got}"]


def decoded(packets):
    """tshark's frames by stream, each with its packet's members, and its notes in order."""
    streams, notes = {}, []
    for packet in packets:
        layer = packet["_source"]["layers"].get("zvte", {})
        types = listed(layer.get("zvte.type", []))
        trees = listed(layer.get("zvte.type_tree", []))
        for kind, tree in zip(types, trees):
            if kind in NOTES:
                notes.append((kind, tree))
            else:
                stream = (int(layer["zvte.client"]), layer["zvte.channel"], layer["zvte.dir"])
                streams.setdefault(stream, []).append((kind, tree, layer))
    return streams, notes


def main(argv):
    if len(argv) != 3 or argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(argv) == 2 else 2
    with open(argv[1], encoding="utf-8") as lines:
        trace = [json.loads(line) for line in lines]
    with open(argv[2], encoding="utf-8") as tshark:
        streams, notes = decoded(json.load(tshark))
    problems, counts = [], dict.fromkeys(FRAMES + ("note",), 0)
    traced_streams = {}
    for line in trace:
        if line["type"] in FRAMES:
            stream = (line["client"], line["channel"], line["dir"])
            traced_streams.setdefault(stream, []).append(line)
    for stream in sorted(set(traced_streams) | set(streams)):
        traced, shown = traced_streams.get(stream, []), streams.get(stream, [])
        if len(traced) != len(shown):
            problems.append(f"{stream}: {len(traced)} frames in the trace, {len(shown)} in tshark")
        for i, (line, (kind, tree, packet)) in enumerate(zip(traced, shown)):
            found = [] if kind == line["type"] else [f"type: trace {line['type']}, tshark {kind}"]
            found += compare_frame(line, tree, packet)
            problems += [f"{stream} frame {i} ({line['type']}): {p}" for p in found]
            counts[line["type"]] += 1
    traced_notes = [line for line in trace if line["type"] in NOTES]
    if [line["type"] for line in traced_notes] != [kind for kind, _ in notes]:
        problems.append(f"notes: trace {[line['type'] for line in traced_notes]}, "
                        f"tshark {[kind for kind, _ in notes]}")
    for i, (line, (_, tree)) in enumerate(zip(traced_notes, notes)):
        problems += [f"note {i} ({line['type']}): {p}" for p in compare_note(line, tree)]
        counts["note"] += 1
    for problem in problems[:40]:
        print("differs: " + problem, file=sys.stderr)
    if problems or counts["command"] == 0:
        print(f"{len(problems)} differences", file=sys.stderr)
        return 1
    plurals = {"reply": "replies"}
    print(", ".join(f"{plurals.get(kind, kind + 's')} {n}" for kind, n in counts.items()) +
          ": tshark's decoding agrees with zvt_trace --json, field by field")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
