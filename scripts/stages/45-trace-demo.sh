#!/usr/bin/env bash
# usage: bash scripts/stages/45-trace-demo.sh      (scripts/test.sh runs it)
#
# The demo through the protocol tracer, set up as on a device: the simulator listens on a moved
# socket, /data/zvt/daemon.socket, and zvt_trace on the library's fixed path /data/zvt/socket in
# front of it. The demo service runs unchanged and must pass every step; the trace must hold
# every command and event of the run, decoded, as many of each as the simulator logged. The
# tracer also records the run's capture file: tshark, with the dissector of the build and as a
# user without rights, decodes it, and every command, reply, event, injection answer and note it
# shows must agree with the JSON trace, field by field (45-trace-demo-compare.py). And it writes
# the run's timeline, which must be one trace-event document in which every command of the trace
# is a span and every event an instant.
#
# ZVT_DEMO_BUILD (default build-demo, shared with scripts/demo.sh) chooses where it builds;
# ZVT_TRACE_DEMO_OUT (default: that folder's trace-demo-output) where the logs and the trace go.
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  # The usage is the comment above, printed without running anything else.
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
  exit 0
fi
set -euo pipefail
root=${ZVT_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
jobs=${ZVT_JOBS:-$(nproc)}
socket=/data/zvt/socket
daemon_socket=/data/zvt/daemon.socket

if [[ $(id -u) -ne 0 ]]; then
    echo "45-trace-demo: skipped: the demo's library connects to $socket, which needs root"
    exit 0
fi
fail() {
    echo "45-trace-demo: FAILED: $*" >&2
    exit 1
}

build=${ZVT_DEMO_BUILD:-$root/build-demo}
out=${ZVT_TRACE_DEMO_OUT:-$build/trace-demo-output}
mkdir -p "$build"
echo "45-trace-demo: building in $build (log: $build/trace-build.log)"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVT_BUILD_TESTS=OFF &&
       cmake --build "$build" -j "$jobs" --target com_zentrovia_service zvt_simulator zvtctl \
             zvt_trace zvt_demo_classes zvt_wireshark; } >"$build/trace-build.log" 2>&1; then
    tail -n 40 "$build/trace-build.log" >&2
    fail "the build failed"
fi
env_file=$build/tools/demo/demo.env
[[ -f $env_file ]] || fail "no JDK was found, so the demo service was not built"
setting() { sed -n "s/^$1=//p" "$env_file"; }
java=$(setting java)
classes=$(setting classes)
library=$(setting library)
simulator=$(setting simulator)
zvtctl=$(setting zvtctl)
trace=$(setting trace)

# The output folder: new, empty, or this stage's own from an earlier run (it holds the mark and
# nothing but what the stage writes). Only those files are removed, one by one.
mark=.zvt-trace-demo-output
own=("$mark" simulator.log trace.jsonl trace.err library.log service.log contact-sheet.png
     injected.png frame-0{0..7}.png trace.pcapng tshark.json tshark.err timeline.json)
if [[ -L $out || (-e $out && ! -d $out) ]]; then
    fail "the output folder $out is not a folder of its own"
fi
if [[ -d $out && -n $(ls -A "$out") ]]; then
    [[ -f $out/$mark ]] || fail "the output folder $out holds files that the stage did not write"
    for entry in "$out"/* "$out"/.[!.]*; do
        [[ -e $entry ]] || continue
        name=${entry##*/}
        [[ -f $entry && ! -L $entry && " ${own[*]} " == *" $name "* ]] ||
            fail "the output folder $out holds $name, which the stage did not write"
    done
    for name in "${own[@]}"; do rm -f -- "${out:?}/$name"; done
fi
mkdir -p "$out" /data/zvt
echo "The output of scripts/stages/45-trace-demo.sh, which replaces it on each run." >"$out/$mark"
# Never take a path from a daemon that is there: zvtctl's probe, a bare connect that sends no
# command, exits with 3 exactly when nothing listens.
for path in "$socket" "$daemon_socket"; do
    set +e
    "$zvtctl" --socket "$path" --timeout 2 probe >/dev/null 2>&1
    probe=$?
    set -e
    [[ $probe -eq 3 ]] || fail "a daemon is already listening on $path; stop it first"
done

command -v tshark >/dev/null || fail "no tshark: install it with bash scripts/install_deps.sh tools"
simulator_pid=
trace_pid=
lua=
stop_all() {
    [[ -z $lua ]] || rm -rf -- "$lua"
    for pid in $trace_pid $simulator_pid; do
        if kill -0 "$pid" 2>/dev/null; then
            kill -TERM "$pid"
            wait "$pid" || true
        fi
    done
}
trap stop_all EXIT
wait_for_line() {  # file, text, pid
    for _ in $(seq 100); do
        grep -qF "$2" "$1" 2>/dev/null && return 0
        kill -0 "$3" 2>/dev/null || break
        sleep 0.1
    done
    cat "$1" >&2 || true
    return 1
}

# The same answers as scripts/demo.sh gives: the service expects exactly these results.
"$simulator" --socket "$daemon_socket" --test-result checkerboardtest=5:1 \
    --test-result resetpixeltest=5:1 --test-result afdrubberstamptest=2:2 \
    >"$out/simulator.log" 2>&1 &
simulator_pid=$!
wait_for_line "$out/simulator.log" "listening on $daemon_socket" "$simulator_pid" ||
    fail "the simulator did not start"

"$trace" --listen "$socket" --daemon "$daemon_socket" --json --bytes 8 \
    --output "$out/trace.jsonl" --capture "$out/trace.pcapng" --timeline "$out/timeline.json" \
    2>"$out/trace.err" &
trace_pid=$!
wait_for_line "$out/trace.jsonl" "\"type\":\"listen\"" "$trace_pid" || fail "the tracer did not start"

echo "45-trace-demo: running the sensor service through zvt_trace (trace: $out/trace.jsonl)"
set +e
"$java" -Xcheck:jni -Djava.awt.headless=true -cp "$classes" com.zentrovia.demo.DemoService \
    --library "$library" --out "$out" --frames 8 --daemon-log "$out/simulator.log" \
    2>"$out/library.log" >"$out/service.log"
service_status=$?
set -e
cat "$out/service.log"

# Ctrl-C for the tracer, SIGTERM for the simulator: each removes its own socket, nothing more.
wait_for_line "$out/trace.jsonl" "\"type\":\"disconnect\"" "$trace_pid" ||
    fail "the tracer did not see the service go"
kill -INT "$trace_pid"
set +e
wait "$trace_pid"
trace_status=$?
set -e
trace_pid=
[[ -S $daemon_socket ]] || fail "stopping the tracer took $daemon_socket away"
kill -TERM "$simulator_pid"
set +e
wait "$simulator_pid"
simulator_status=$?
set -e
simulator_pid=

[[ $service_status -eq 0 ]] || { tail -n 20 "$out/library.log" >&2; fail "the service ended with $service_status"; }
grep -Eq '^demo: ([0-9]+) of \1 steps passed$' "$out/service.log" || fail "not every step passed"
! grep -q "WARNING" "$out/service.log" "$out/library.log" || fail "the JVM reported JNI warnings"
[[ $trace_status -eq 0 ]] || fail "zvt_trace ended with $trace_status: $(cat "$out/trace.err")"
[[ $simulator_status -eq 0 ]] || fail "the simulator ended with $simulator_status"
[[ ! -e $socket ]] || fail "the tracer left $socket behind"
[[ ! -e $daemon_socket ]] || fail "the simulator left $daemon_socket behind"
[[ $(tail -n 1 "$out/trace.jsonl") == *'"type":"stop","signal":"SIGINT","removed":true}' ]] ||
    fail "the tracer did not stop cleanly: $(tail -n 1 "$out/trace.jsonl")"

# Every line is one JSON document; every frame is whole and known.
jq -e . "$out/trace.jsonl" >/dev/null || fail "the trace is not one JSON document per line"
odd=$(jq -c 'select(.type == "command" or .type == "reply" or .type == "event" or .type == "answer")
    | select(.cut or .unknown or .unsolicited
        or ((.type == "command" or .type == "reply") and .command == null)
        or (.type == "event" and .event == null))' \
    "$out/trace.jsonl")
[[ -z $odd ]] || fail "frames not decoded whole: $odd"
[[ $(jq -s '[.[] | select(.type == "connect")] | length' "$out/trace.jsonl") -eq 1 ]] ||
    fail "the service did not come as one client"
for channel in command event; do
    [[ $(jq -s --arg c "$channel" \
        '[.[] | select(.type == "close" and .channel == $c and .by == "client")] | length' \
        "$out/trace.jsonl") -eq 1 ]] || fail "the $channel channel was not closed by the service"
done

# What went over the channels, by name, in the trace and in the simulator's log.
from_trace() { jq -r "select(.type == \"$1\") | $2" "$out/trace.jsonl" | sort | uniq -c; }
# Each log line: "zvt_simulator: ", a UTC timestamp, then the text.
stamp='zvt_simulator: [0-9T:.Z-]* '
from_log() { sed -n "s/^${stamp}client 1: $1/\\1/p" "$out/simulator.log" | sort | uniq -c; }
compare() {  # what, trace counts, log counts
    if [[ $2 != "$3" ]]; then
        echo "45-trace-demo: $1 in the trace:" >&2; echo "$2" >&2
        echo "45-trace-demo: $1 in the simulator's log:" >&2; echo "$3" >&2
        fail "the trace's $1 differ from the simulator's log"
    fi
    echo "45-trace-demo: $1: $(awk '{n += $1} END {print n}' <<<"$2") in $(wc -l <<<"$2") kinds, as the simulator logged"
}
compare commands "$(from_trace command .command)" "$(from_log 'command \([a-z-]*\) ([0-9]*).*')"
compare responses "$(from_trace reply .response_name)" "$(from_log 'response \(.*\)')"
compare events "$(from_trace event .event)" "$(from_log 'event \(ZVTE_CB_[A-Z_]*\) ([0-9]*):.*')"
answers=$(sed -n -e "s/^${stamp}client 1: injection answer: no image\$/0/p" \
    -e "s/^${stamp}client 1: injection answer: \\([0-9]*\\) bytes.*/\\1/p" \
    "$out/simulator.log" | sort | uniq -c)
compare "injection answers" "$(from_trace answer '.fields.image.length')" "$answers"

# The capture, read by tshark with the dissector as the user nobody (as root tshark warns), from
# a folder of its own that nobody can read, the capture on its standard input.
lua=$(mktemp -d)
cp "$build/tools/wireshark/zvt.lua" "$build/tools/wireshark/zvt_protocol.lua" "$lua/"
chmod 755 "$lua" && chmod 644 "$lua"/*.lua
if ! (cd "$lua" && HOME=/nonexistent setpriv --reuid=65534 --regid=65534 --clear-groups \
        tshark -r - -X lua_script:zvt.lua -T json --no-duplicate-keys -J zvte \
        <"$out/trace.pcapng" >"$out/tshark.json" 2>"$out/tshark.err") || [[ -s $out/tshark.err ]]; then
    cat "$out/tshark.err" >&2
    fail "tshark could not read the capture $out/trace.pcapng"
fi
agreed=$(python3 "$root/scripts/stages/45-trace-demo-compare.py" "$out/trace.jsonl" \
    "$out/tshark.json") || fail "tshark's decoding of the capture differs from the JSON trace"
echo "45-trace-demo: capture: $agreed"

# The timeline: every event with the members a trace-event reader needs; the commands of the
# trace, in order, as the spans of their client's command track, the events as its instants.
jq -e '.traceEvents | type == "array" and
    all(.[]; has("ph") and has("ts") and has("pid") and has("tid") and has("name"))' \
    "$out/timeline.json" >/dev/null || fail "the timeline is not a trace-event document"
in_timeline() { jq -r ".traceEvents[] | select(.ph == \"$1\" and .tid == $2) | \"\(.pid) \(.name)\"" \
    "$out/timeline.json"; }
in_trace() { jq -r "select(.type == \"$1\") | \"\(.client) \(.$2)\"" "$out/trace.jsonl"; }
[[ $(in_timeline X 1) == "$(in_trace command command)" && -n $(in_timeline X 1) ]] ||
    fail "the timeline's spans are not the trace's commands"
[[ $(in_timeline i 2 | grep -v ' injection answer$') == "$(in_trace event event)" ]] ||
    fail "the timeline's instants are not the trace's events"
echo "45-trace-demo: timeline: $(in_timeline X 1 | wc -l) commands as spans, $(in_timeline i 2 | wc -l) events and answers as instants"
echo "45-trace-demo: passed"
