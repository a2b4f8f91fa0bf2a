#!/usr/bin/env bash
# Cross-builds the library, its C tests, zvt_simulator, zvtctl, zvt_trace and the tools' tests for
# AArch64 with Debian's g++-aarch64-linux-gnu (libpng for arm64 from Debian's multiarch), runs
# every C and tools test under qemu-aarch64 (user-mode emulation), and checks the AArch64
# library's dynamic symbol table against tests/exported_symbols.txt (the exported_symbols test,
# with the cross readelf). Then the AArch64 zvtctl runs the conformance kit against the AArch64
# simulator, straight and through the AArch64 tracer, whose trace must hold every command the
# simulator served. The JVM tests are not run: the host's JVM cannot load an AArch64 library.
#
#   bash scripts/stages/50-aarch64.sh      (scripts/test.sh runs it after the host suites)
set -euo pipefail
root=${ZVT_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
jobs=${ZVT_JOBS:-$(nproc)}
build=$root/build-aarch64

# Nothing to do when test.sh has run it already; needed when this stage runs on its own.
bash "$root/scripts/install_deps.sh"

echo "== build-aarch64: configure and build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-aarch64-linux-gnu.cmake" >/dev/null
# The library, the tools and the C and tools tests' executables, read off the commands that ctest
# runs under the emulator; what only the host can run (the JVM tests and their helpers) is not
# built.
selection=(-L '^(c|tools)$' -LE '^jvm$')
# One path a line (a checkout's path may hold spaces), reduced to the executable's name.
mapfile -t c_tests < <(ctest --test-dir "$build" -N -V "${selection[@]}" |
  sed -n 's|^[0-9]*: Test command: [^ ]*qemu-aarch64[^ ]* "-L" "[^"]*" "\([^"]*\)".*|\1|p' |
  sed 's|.*/||')
if [[ ${#c_tests[@]} -eq 0 ]]; then
  echo "no C or tools test runs under qemu-aarch64 in $build" >&2
  exit 1
fi
tools=(zvt_simulator zvtctl zvt_trace)
cmake --build "$build" -j "$jobs" --target com_zentrovia_service "${tools[@]}" "${c_tests[@]}"

# The artefacts must be AArch64 ELF files, or the emulator runs below would prove nothing.
for artefact in "$build/libcom_zentrovia_service.so" "${tools[@]/#/$build/tools/}"; do
  machine=$(readelf --file-header "$artefact" | sed -n 's/^ *Machine: *//p')
  if [[ "$machine" != AArch64 ]]; then
    echo "$artefact is built for '$machine', not AArch64" >&2
    exit 1
  fi
  echo "$artefact: $machine"
done

echo "== build-aarch64: C and tools tests under qemu-aarch64"
# Tests whose bounds are measured on the host, and which the emulator, several times slower,
# runs past: event_cut_test cuts every event at every byte (minutes under the emulator against
# its 60 s watchdog); conform_test's waits are derived from a host exchange. They run in the host
# suites. The conformance kit itself runs on AArch64 below.
emulator_slow='^(event_cut_test|conform_test)$'
echo "not run under the emulator (host-measured bounds): $emulator_slow"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --no-tests=error "${selection[@]}" \
      -E "$emulator_slow"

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
