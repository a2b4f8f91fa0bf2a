#!/usr/bin/env bash
# The whole system at work: installs what is missing, builds the library, the simulated HAL daemon
# and the demo service, starts the simulator on the fixed socket path, runs the Java service
# against it, and prints a table of every step. Exits 0 only when every step got the answer it
# expects. Needs root.
#
#   sudo bash scripts/demo.sh
#
# ZVT_DEMO_BUILD (default build-demo) and ZVT_DEMO_OUT (default build-demo/demo-output) choose
# where it builds and where the frames and logs go; ZVT_JOBS how many compile jobs run.
set -euo pipefail

socket=/data/zvt/socket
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

step "installing what is missing"
bash "$root/scripts/install_deps.sh"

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

rm -rf "$out"
mkdir -p "$out" /data/zvt
# The simulator replaces whatever lies at the path; never take it from a daemon that is there.
# zvtctl exits with 3 exactly when nothing listens.
set +e
"$zvtctl" --socket "$socket" --timeout 2 sensor-test-cancel >/dev/null 2>&1
probe=$?
set -e
if [[ $probe -ne 3 ]]; then
    echo "demo: a daemon is already listening on $socket; stop it first" >&2
    exit 1
fi

step "starting zvt_simulator on $socket (log: $out/simulator.log)"
"$simulator" --socket "$socket" "${simulator_options[@]}" >"$out/simulator.log" 2>&1 &
simulator_pid=$!
stop_simulator() {
    if [[ -n ${simulator_pid:-} ]] && kill -0 "$simulator_pid" 2>/dev/null; then
        kill -TERM "$simulator_pid"
        wait "$simulator_pid" || true
    fi
}
trap stop_simulator EXIT
for _ in $(seq 100); do
    grep -q "listening on $socket" "$out/simulator.log" && break
    if ! kill -0 "$simulator_pid" 2>/dev/null; then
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
kill -TERM "$simulator_pid"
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

echo "demo: frames, contact sheet and logs in $out"
if [[ ${#problems[@]} -ne 0 ]]; then
    for problem in "${problems[@]}"; do echo "demo: FAILED: $problem" >&2; done
    exit 1
fi
echo "demo: passed"
