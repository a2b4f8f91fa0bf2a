#!/usr/bin/env bash
# usage: bash scripts/stages/40-demo.sh      (scripts/test.sh runs it)
#
# The README's first command end to end: scripts/demo.sh as root, with what it leaves behind
# checked; its help and the message it gives without root; and its safety checks: an output
# folder that is not its own or cannot be written, a daemon already on the socket, and Ctrl-C.
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  # The usage is the comment above, printed without running anything else.
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
  exit 0
fi
set -euo pipefail
root=${ZVT_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
socket=/data/zvt/socket
demo=$root/scripts/demo.sh

if [[ $(id -u) -ne 0 ]]; then
    echo "40-demo: skipped: the demo listens on $socket, which needs root"
    exit 0
fi

work=$(mktemp -d)
daemon_pid=
demo_pid=
cleanup() {
    for pid in $demo_pid $daemon_pid; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "40-demo: FAILED: $*" >&2
    exit 1
}
# Runs the demo with its output in $work/NAME.out and .err; the exit code in $status.
run_demo() {
    local name=$1
    shift
    set +e
    "$@" >"$work/$name.out" 2>"$work/$name.err"
    status=$?
    set -e
}

# --- without root: its help, and at once its reason, before it installs or builds anything ---
mkdir -p "$work/plain/scripts"
cp "$demo" "$work/plain/scripts/"
chmod -R a+rX "$work"
as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
# A temporary folder inside a folder that only root may enter keeps nobody out of the copy: then
# the checks as nobody cannot run, and the stage says so.
if "${as_nobody[@]}" test -r "$work/plain/scripts/demo.sh"; then
    for help in --help -h; do
        run_demo help "${as_nobody[@]}" bash "$work/plain/scripts/demo.sh" "$help"
        [[ $status -eq 0 ]] || fail "demo.sh $help exited with $status"
        head -n 1 "$work/help.out" | grep -q "^usage: sudo bash scripts/demo.sh" ||
            fail "demo.sh $help printed no usage"
        [[ ! -s $work/help.err ]] || fail "demo.sh $help complained: $(cat "$work/help.err")"
        awk 'length > 80 { exit 1 }' "$work/help.out" || fail "demo.sh $help runs past 80 columns"
    done
    [[ ! -e $work/plain/build-demo ]] || fail "demo.sh --help built something"

    run_demo plain "${as_nobody[@]}" bash "$work/plain/scripts/demo.sh"
    [[ $status -eq 1 ]] || fail "without root the demo exited with $status, not 1"
    grep -q "^demo: this needs root\.$" "$work/plain.err" || fail "no reason given without root"
    grep -q "$socket" "$work/plain.err" || fail "the reason does not name $socket"
    [[ ! -s $work/plain.out ]] || fail "without root the demo printed: $(cat "$work/plain.out")"
else
    echo "40-demo: checks as user nobody skipped: nobody cannot enter $(dirname "$work")"
fi
run_demo unknown bash "$demo" --bogus
[[ $status -eq 2 ]] || fail "an unknown argument exited with $status, not 2"
grep -q "^demo: unknown argument '--bogus'" "$work/unknown.err" || fail "no usage error given"

# --- an output folder that is not the demo's is refused and left as it was ---
mkdir -p "$work/mydocs/sub"
echo "keep" >"$work/mydocs/notes.txt"
echo "mine" >"$work/mydocs/service.log"
printf 'notes' >"$work/notes.txt"
mkdir -p "$work/logs-only"
echo "mine" >"$work/logs-only/service.log"
for folder in mydocs notes.txt logs-only; do
    snapshot=$(cd "$work" && find "$folder" -printf '%p %s %T@\n' | sort)
    ZVT_DEMO_OUT=$work/$folder run_demo refused bash "$demo"
    [[ $status -eq 2 ]] || fail "ZVT_DEMO_OUT=$folder exited with $status, not 2"
    grep -q "^demo: the output folder $work/$folder " "$work/refused.err" ||
        fail "ZVT_DEMO_OUT=$folder gave no reason: $(cat "$work/refused.err")"
    [[ $(cd "$work" && find "$folder" -printf '%p %s %T@\n' | sort) == "$snapshot" ]] ||
        fail "ZVT_DEMO_OUT=$folder was changed"
    ! grep -q "installing\|building" "$work/refused.out" || fail "it went on after refusing"
done
[[ $(cat "$work/mydocs/notes.txt") == keep ]] || fail "notes.txt lost its content"

# --- an output folder that cannot be written: one line, exit 2, before installing or building ---
# A read-only file system refuses even root; it is mounted in a mount namespace of its own. In
# /proc and /sys root passes every permission check, and still nothing can be created there.
mkdir -p "$work/readonly"
for folder in "$work/readonly" "$work/readonly/new/out" "$work/notes.txt/out" /proc/zvt-out \
              /sys/zvt-out/new; do
    case $folder in
        */notes.txt/*) reason="cannot be created: $work/notes.txt is not a folder" ;;
        /proc/*) reason="cannot be written (/proc is not writable)" ;;
        /sys/*) reason="cannot be written (/sys is not writable)" ;;
        *) reason="cannot be written ($work/readonly is not writable)" ;;
    esac
    run_demo unwritable unshare --mount --propagation private bash -c \
        'mount -t tmpfs -o ro zvt-readonly "$1" && ZVT_DEMO_OUT=$2 exec bash "$3"' \
        unwritable "$work/readonly" "$folder" "$demo"
    [[ $status -eq 2 ]] || fail "an unwritable ZVT_DEMO_OUT=$folder exited with $status, not 2"
    [[ $(cat "$work/unwritable.err") == "demo: the output folder $folder $reason; give ZVT_DEMO_OUT a folder that can be written" ]] ||
        fail "an unwritable ZVT_DEMO_OUT=$folder gave: $(cat "$work/unwritable.err")"
    [[ ! -s $work/unwritable.out ]] || fail "it went on after refusing: $(cat "$work/unwritable.out")"
done

# --- the whole demo, as the README gives it (from the checkout, into its default folder) ---
build=${ZVT_DEMO_BUILD:-$root/build-demo}
out=$build/demo-output
(cd "$root" && unset ZVT_DEMO_OUT && bash scripts/demo.sh) | tee "$work/demo.log"

grep -Eq '^demo: ([0-9]+) of \1 steps passed$' "$work/demo.log" || fail "not every step passed"
[[ $(tail -n 1 "$work/demo.log") == "demo: passed" ]] || fail "the demo did not end with its pass"
png_signature=89504e470d0a1a0a
for image in frame-0{0..7}.png contact-sheet.png injected.png; do
    [[ -s $out/$image ]] || fail "$image was not written"
    [[ $(head -c 8 "$out/$image" | od -An -tx1 | tr -d ' \n') == "$png_signature" ]] ||
        fail "$image is not a PNG file"
done
[[ -f $out/.zvt-demo-output ]] || fail "the output folder has no mark"
[[ $(tail -n 1 "$out/simulator.log" | sed 's/^zvt_simulator: [^ ]* /zvt_simulator: /') == \
    "zvt_simulator: stopped; removed $socket" ]] || fail "the simulator did not stop cleanly"
[[ ! -e $socket ]] || fail "$socket was left behind"

# --- a daemon already on the socket: refused after a probe that sends no command ---
simulator=$(sed -n 's/^simulator=//p' "$build/tools/demo/demo.env")
"$simulator" --socket "$socket" >"$work/daemon.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 100); do
    grep -q "listening on" "$work/daemon.log" && break
    sleep 0.1
done
grep -q "listening on" "$work/daemon.log" || fail "the daemon did not start: $(cat "$work/daemon.log")"
ZVT_DEMO_OUT=$out run_demo live bash "$demo"
[[ $status -eq 2 ]] || fail "with a daemon on $socket the demo exited with $status, not 2"
grep -q "^demo: a daemon is already listening on $socket; stop it first$" "$work/live.err" ||
    fail "no reason given for a live daemon: $(cat "$work/live.err")"
# The probe reached the daemon: its client 1 came and went. It may be gone before the daemon
# passes it the event channel or just after; the daemon logs the end of the client either way.
ended="client 1: (closed before taking|passing) the event channel|client 1 disconnected|client 1: command channel failed"
for _ in $(seq 100); do
    grep -Eq "$ended" "$work/daemon.log" && break
    sleep 0.1
done
grep -Eq "$ended" "$work/daemon.log" ||
    fail "the probe did not reach the daemon: $(cat "$work/daemon.log")"
# A command is logged as "client 1: command NAME (NUMBER)".
! grep -Eq ": command [^ ]+ \([0-9]+\)" "$work/daemon.log" ||
    fail "the probe sent a command: $(cat "$work/daemon.log")"
[[ -f $out/frame-00.png ]] || fail "the refused run touched the earlier output"
kill -TERM "$daemon_pid"
wait "$daemon_pid" || fail "the daemon on $socket did not stop cleanly"
daemon_pid=

# --- Ctrl-C while the service runs: "demo: interrupted", the simulator stopped, exit 130 ---
# Into the same folder, which holds only the demo's own files now. With job control the demo
# runs in a process group of its own, and Ctrl-C reaches the whole group, as from a terminal.
# SIGINT is set back to its default first: when this stage itself was started with SIGINT ignored
# (in the background of a script, by a CI runner), the demo would inherit that, could not trap it,
# and only the simulator, which installs its own handler, would stop.
set -m
ZVT_DEMO_OUT=$out env --default-signal=INT bash "$demo" >"$work/interrupted.out" \
    2>"$work/interrupted.err" &
demo_pid=$!
set +m
for _ in $(seq 600); do
    grep -q "^\[ 2/" "$work/interrupted.out" && break
    sleep 0.1
done
grep -q "^\[ 2/" "$work/interrupted.out" || fail "the service did not start"
kill -INT -- "-$demo_pid"
set +e
wait "$demo_pid"
status=$?
set -e
demo_pid=
if [[ $status -ne 130 ]]; then
    tail -n 20 "$work/interrupted.out" "$work/interrupted.err" >&2
    fail "after Ctrl-C the demo exited with $status, not 130"
fi
grep -q "^demo: interrupted$" "$work/interrupted.err" || fail "no 'demo: interrupted'"
! grep -q "kill:\|No such process" "$work/interrupted.err" ||
    fail "a raw error: $(cat "$work/interrupted.err")"
grep -q "stopped; removed $socket" "$out/simulator.log" || fail "the simulator was not stopped"
[[ ! -e $socket ]] || fail "$socket was left behind after Ctrl-C"
echo "40-demo: passed"
