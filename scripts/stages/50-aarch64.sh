#!/usr/bin/env bash
# usage: bash scripts/stages/50-aarch64.sh      (scripts/test.sh runs it)
#
# Cross-builds the library, its C tests, zvt_simulator, zvtctl, zvt_trace and the tools' tests for
# AArch64 with Debian's g++-aarch64-linux-gnu (libpng for arm64 from Debian's multiarch), runs
# every C and tools test under qemu-aarch64 (user-mode emulation), and checks the AArch64
# library's dynamic symbol table against tests/exported_symbols.txt (the exported_symbols test,
# with the cross readelf). Then the AArch64 zvtctl runs the conformance kit against the AArch64
# simulator, straight and through the AArch64 tracer, whose trace must hold every command the
# simulator served. The JVM tests are not run: the host's JVM cannot load an AArch64 library.
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  # The usage is the comment above, printed without running anything else.
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
  exit 0
fi
set -euo pipefail
root=${ZVT_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
jobs=${ZVT_JOBS:-$(nproc)}
build=$root/build-aarch64

# Nothing to do when test.sh has run it already; needed when this stage runs on its own.
bash "$root/scripts/install_deps.sh"

echo "== build-aarch64: configure and build"
# The recipe of docs/building.md ("By hand"), line for line from the checkout, bounded to the
# jobs given. 52-bundle.sh packs the library and the tools built here.
source "$root/scripts/suites.sh"
ninja_folder "$build"
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs CTEST_PARALLEL_LEVEL=$jobs
cd "$root"
cmake -S . -B build-aarch64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake >/dev/null
cmake --build build-aarch64

# The artefacts must be AArch64 ELF files, or the emulator runs below would prove nothing.
tools=(zvt_simulator zvtctl zvt_trace)
for artefact in "$build/libcom_zentrovia_service.so" "${tools[@]/#/$build/tools/}"; do
  machine=$(readelf --file-header "$artefact" | sed -n 's/^ *Machine: *//p')
  if [[ "$machine" != AArch64 ]]; then
    echo "$artefact is built for '$machine', not AArch64" >&2
    exit 1
  fi
  echo "$artefact: $machine"
done

echo "== build-aarch64: C and tools tests under qemu-aarch64"
# Every C and tools test but two whose bounds are measured on the host, and which the emulator,
# several times slower, runs past: event_cut_test cuts every event at every byte (minutes under
# the emulator against its 60 s watchdog); conform_test's waits are derived from a host exchange.
# They run in the host suites; the conformance kit itself runs on AArch64 below.
ctest --test-dir build-aarch64 -L '^(c|tools)$' -E '^(event_cut_test|conform_test)$' --output-on-failure |
  tee "$build/emulated-tests.log"
# ctest passes when it selects nothing: the run must have held the C and tools tests.
ran=$(sed -n 's/^100% tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "$build/emulated-tests.log")
[[ ${ran:-0} -gt 0 ]] || { echo "no C or tools test ran under qemu-aarch64 in $build" >&2; exit 1; }
qemu-aarch64 -L / build-aarch64/tests/socket_endpoint_test >"$build/one-program.log" ||
  { cat "$build/one-program.log" >&2; echo "socket_endpoint_test failed run alone" >&2; exit 1; }
tail -n 1 "$build/one-program.log"

echo "== build-aarch64: the conformance kit against the simulator, straight and through the tracer"
# The build's scripts that start each AArch64 tool under the emulator.
emulated=$build/tools/emulated
work=$(mktemp -d "${TMPDIR:-/tmp}/zvt-aarch64-XXXXXX")
simulator_pid=
trace_pid=
finish() {
  for pid in $trace_pid $simulator_pid; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid"
      wait "$pid" || true
    fi
  done
  rm -rf "$work"
}
trap finish EXIT
fail() {
  echo "aarch64 stage: $*" >&2
  exit 1
}
wait_for_line() {  # file, text, pid
  for _ in $(seq 600); do
    grep -qF "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || break
    sleep 0.1
  done
  cat "$1" >&2 || true
  return 1
}

"$emulated/zvt_simulator" --socket "$work/daemon.socket" >"$work/simulator.log" 2>&1 &
simulator_pid=$!
wait_for_line "$work/simulator.log" "listening on $work/daemon.socket" "$simulator_pid" ||
  fail "the simulator did not start"
"$emulated/zvtctl" conform --socket "$work/daemon.socket" --timeout 10 >"$work/direct.txt" ||
  { cat "$work/direct.txt" >&2; fail "conform against the simulator failed"; }
tail -n 1 "$work/direct.txt"
served_before=$(grep -c ': command ' "$work/simulator.log")

"$emulated/zvt_trace" --listen "$work/trace.socket" --daemon "$work/daemon.socket" --json \
  --output "$work/trace.jsonl" 2>"$work/trace.err" &
trace_pid=$!
wait_for_line "$work/trace.jsonl" '"type":"listen"' "$trace_pid" || fail "the tracer did not start"
"$emulated/zvtctl" conform --socket "$work/trace.socket" --timeout 10 >"$work/traced.txt" ||
  { cat "$work/traced.txt" >&2; fail "conform through the tracer failed"; }
tail -n 1 "$work/traced.txt"
kill -TERM "$trace_pid"
wait "$trace_pid" || fail "the tracer did not stop cleanly: $(cat "$work/trace.err")"
trace_pid=
kill -TERM "$simulator_pid"
wait "$simulator_pid" || fail "the simulator did not stop cleanly"
simulator_pid=

# The kit's frames cut on purpose reach the simulator as no command; every whole one does.
served=$(( $(grep -c ': command ' "$work/simulator.log") - served_before ))
traced=$(grep '"type":"command"' "$work/trace.jsonl" | grep -c '"cut":false' || true)
cut=$(grep '"type":"command"' "$work/trace.jsonl" | grep -c '"cut":true' || true)
[[ $served -gt 0 && $traced -eq $served ]] ||
  fail "the simulator served $served commands through the tracer, the trace shows $traced"
echo "trace: $traced whole commands, as many as the simulator served, and $cut cut short"
