#!/usr/bin/env bash
# The whole system at work: installs what is missing, builds the library, the simulated HAL daemon
# and the demo service, starts the simulator on the fixed socket path, runs the Java service
# against it, and prints a table of every step. Run with --help for its usage and exit codes.
set -euo pipefail

socket=/data/zvt/socket

usage() {
    cat <<EOF
usage: sudo bash scripts/demo.sh [-h|--help]
Builds the library, zvt_simulator, zvtctl and a small Java sensor service,
starts the simulator on $socket and runs the service against it:
the sensor tests, a verification, the sensor records, navigation, 8 frames,
an injected image and the legacy upgrade. Ends with a table of every step.

It needs root: the library's socket path is fixed, as on the device.
It installs only what it builds: the package list demo (scripts/packages).

environment:
  ZVT_DEMO_BUILD  build folder (default build-demo in the source tree)
  ZVT_DEMO_OUT    output folder (default ZVT_DEMO_BUILD/demo-output); it must
                  be new, empty, or hold only what an earlier demo wrote there
  ZVT_JOBS        compile jobs (default: the number of processors)

It writes into the output folder: frame-00.png ... frame-07.png,
contact-sheet.png, injected.png, service.log, library.log, simulator.log and
.zvt-demo-output, the mark that the folder is the demo's.

exit status:
  0    every step passed
  1    a step, the build or the simulator failed, or not run as root
  2    usage error, or it refused to start: the output folder cannot be
       written or holds other files, or a daemon already listens on
       $socket
  130  interrupted (Ctrl-C); 143 for SIGTERM
EOF
}

case $# in
    0) ;;
    1)
        case $1 in
            -h | --help)
                usage
                exit 0
                ;;
            *)
                echo "demo: unknown argument '$1' (see --help)" >&2
                exit 2
                ;;
        esac
        ;;
    *)
        echo "demo: it takes no arguments (see --help)" >&2
        exit 2
        ;;
esac

if [[ $(id -u) -ne 0 ]]; then
    cat >&2 <<EOF
demo: this needs root.
The library connects to its HAL daemon at $socket, a path fixed in the library as it is on
the device. Creating /data/zvt and listening there takes root, so run: sudo bash $0
(To try the simulator and zvtctl without root, give both a socket of your own with --socket.)
EOF
    exit 1
fi

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${ZVT_JOBS:-$(nproc)}
build=${ZVT_DEMO_BUILD:-$root/build-demo}
out=${ZVT_DEMO_OUT:-$build/demo-output}

# What the simulator answers; the demo service expects exactly these results (a qualifier word on
# three of the tests shows how the bridge folds it into the result).
simulator_options=(
    --test-result checkerboardtest=5:1
    --test-result resetpixeltest=5:1
    --test-result afdrubberstamptest=2:2
)

step() { echo "== demo: $*"; }
refuse() {
    echo "demo: $*" >&2
    exit 2
}

# --- the output folder: only a new or empty one, or one that holds only the demo's own files ---

mark=.zvt-demo-output
own_name() {
    case $1 in
        "$mark" | frame-[0-9][0-9].png | contact-sheet.png | injected.png | service.log | \
            library.log | simulator.log) return 0 ;;
    esac
    return 1
}

# The nearest path on the way to $1 that exists: where mkdir -p would create it.
existing_ancestor() {
    local path=$1
    while [[ ! -e $path && ! -L $path ]]; do path=$(dirname "$path"); done
    echo "$path"
}

refuse_unwritable() {  # the folder the demo would write in
    refuse "the output folder $out cannot be written ($1 is not writable);" \
        "give ZVT_DEMO_OUT a folder that can be written"
}
# Permission bits do not tell everything: root passes -w everywhere, also in /proc or /sys, where
# nothing can be created. A folder made there and removed at once tells for sure. Last of the
# checks, so that a folder refused for what it holds is left exactly as it was.
probe_writable() {  # the folder the demo would write in
    local probe
    probe=$(mktemp -d "$1/.zvt-demo-probe-XXXXXX" 2>/dev/null) && rmdir "$probe" ||
        refuse_unwritable "$1"
}

check_output() {
    if [[ -L $out ]]; then
        refuse "the output folder $out is a symbolic link; give ZVT_DEMO_OUT a folder of its own"
    fi
    if [[ -e $out && ! -d $out ]]; then
        refuse "the output folder $out exists and is not a folder; give ZVT_DEMO_OUT another path"
    fi
    # Where the demo writes (the folder, or the folder it would be created in) must take new
    # files: refused now rather than after the install and the build.
    local writes_in
    writes_in=$(existing_ancestor "$out")
    if [[ ! -d $writes_in ]]; then
        refuse "the output folder $out cannot be created: $writes_in is not a folder;" \
            "give ZVT_DEMO_OUT a folder that can be written"
    fi
    if [[ ! -w $writes_in || ! -x $writes_in ]]; then
        refuse_unwritable "$writes_in"
    fi
    [[ -d $out ]] || { probe_writable "$writes_in"; return 0; }
    local entry name foreign=()
    shopt -s nullglob dotglob
    for entry in "$out"/*; do
        name=${entry##*/}
        if ! own_name "$name" || [[ -L $entry || ! -f $entry ]]; then
            foreign+=("$name")
        fi
    done
    shopt -u nullglob dotglob
    if [[ ${#foreign[@]} -ne 0 ]]; then
        refuse "the output folder $out holds files that the demo did not write" \
            "(${foreign[*]:0:5}${foreign[5]:+ ...}); give ZVT_DEMO_OUT a new or empty folder"
    fi
    if [[ -n $(ls -A "$out") && ! -f $out/$mark ]]; then
        refuse "the output folder $out holds files without the demo's mark $mark;" \
            "give ZVT_DEMO_OUT a new or empty folder"
    fi
    probe_writable "$out"
}

# Empties the output folder of an earlier run's files, one by one, and marks it as the demo's.
prepare_output() {
    mkdir -p "$out"
    local entry
    shopt -s nullglob dotglob
    for entry in "$out"/*; do
        [[ ${entry##*/} == "$mark" ]] || rm -f -- "$entry"
    done
    shopt -u nullglob dotglob
    echo "This folder holds the output of scripts/demo.sh, which replaces it on each run." \
        >"$out/$mark"
}

check_output

# --- interruption: stop what was started, say so, exit 130 ---

simulator_pid=
stop_simulator() {
    if [[ -n $simulator_pid ]]; then
        kill -TERM "$simulator_pid" 2>/dev/null || true
        wait "$simulator_pid" 2>/dev/null || true
        simulator_pid=
    fi
}
interrupted() {
    trap - INT TERM
    echo >&2
    echo "demo: interrupted" >&2
    stop_simulator
    [[ -d $out ]] && echo "demo: what it wrote so far is in $out" >&2
    exit "$1"
}
trap 'interrupted 130' INT
trap 'interrupted 143' TERM
trap stop_simulator EXIT

step "installing what is missing (package list demo)"
bash "$root/scripts/install_deps.sh" demo

step "building in $build (log: $build/build.log)"
mkdir -p "$build"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVT_BUILD_TESTS=OFF &&
       cmake --build "$build" -j "$jobs" --target com_zentrovia_service zvt_simulator zvtctl \
             zvt_demo_classes; } >"$build/build.log" 2>&1; then
    tail -n 40 "$build/build.log" >&2
    echo "demo: the build failed" >&2
    exit 1
fi
env_file=$build/tools/demo/demo.env
if [[ ! -f $env_file ]]; then
    echo "demo: no JDK was found, so the demo service was not built" >&2
    exit 1
fi
java=$(sed -n 's/^java=//p' "$env_file")
classes=$(sed -n 's/^classes=//p' "$env_file")
library=$(sed -n 's/^library=//p' "$env_file")
simulator=$(sed -n 's/^simulator=//p' "$env_file")
zvtctl=$(sed -n 's/^zvtctl=//p' "$env_file")

# Never start over a daemon that is there. The probe is a bare connect that sends no command.
set +e
"$zvtctl" --socket "$socket" --timeout 2 probe >/dev/null 2>&1
probe=$?
set -e
case $probe in
    3) ;;  # nothing listens
    0) refuse "a daemon is already listening on $socket; stop it first" ;;
    5) refuse "a daemon on $socket is busy (its listen queue is full); stop it first" ;;
    *)
        echo "demo: cannot tell whether a daemon listens on $socket (zvtctl probe exited $probe)" >&2
        exit 1
        ;;
esac

# Checked again now that the build is done: the folder may have changed meanwhile.
check_output
prepare_output
mkdir -p /data/zvt

step "starting zvt_simulator on $socket (log: $out/simulator.log)"
"$simulator" --socket "$socket" "${simulator_options[@]}" >"$out/simulator.log" 2>&1 &
simulator_pid=$!
for _ in $(seq 100); do
    grep -q "listening on $socket" "$out/simulator.log" && break
    if ! kill -0 "$simulator_pid" 2>/dev/null; then
        wait "$simulator_pid" || true
        simulator_pid=
        cat "$out/simulator.log" >&2
        echo "demo: the simulator did not start" >&2
        exit 1
    fi
    sleep 0.1
done

# On a host, liblog writes the library's own records to standard error: they go to library.log.
step "running the sensor service (log: $out/service.log, the library's: $out/library.log)"
set +e
"$java" -Xcheck:jni -XX:-UsePerfData -Djava.awt.headless=true -cp "$classes" com.zentrovia.demo.DemoService \
    --library "$library" --out "$out" --frames 8 --daemon-log "$out/simulator.log" \
    2>"$out/library.log" | tee "$out/service.log"
service_status=${PIPESTATUS[0]}
set -e

step "stopping the simulator"
kill -TERM "$simulator_pid" 2>/dev/null || true
set +e
wait "$simulator_pid"
simulator_status=$?
set -e
simulator_pid=

problems=()
if [[ $service_status -ne 0 ]]; then
    tail -n 20 "$out/library.log" >&2
    problems+=("the service ended with status $service_status")
fi
if grep -q "WARNING" "$out/service.log" "$out/library.log"; then
    problems+=("the JVM reported JNI warnings (see $out/service.log and $out/library.log)")
fi
[[ $simulator_status -eq 0 ]] || problems+=("the simulator ended with status $simulator_status")
[[ ! -e $socket ]] || problems+=("the simulator left $socket behind")

echo "demo: frames, contact sheet, injected image and logs in $out"
if [[ ${#problems[@]} -ne 0 ]]; then
    for problem in "${problems[@]}"; do echo "demo: FAILED: $problem" >&2; done
    exit 1
fi
echo "demo: passed"
