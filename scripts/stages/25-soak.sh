#!/usr/bin/env bash
# Soak stage: builds the library (g++) and the soak and fault tests in build-rel-soak and runs the
# tests labelled "soak": open/release cycles and a million events with descriptors and memory
# flat, the daemon killed midway with a reconnect afterwards, and the service soak (eight binder
# threads, the event loop, cancels, reopens and simulator restarts) for ZVT_SERVICE_SOAK_SECONDS
# (default 60).
set -euo pipefail
root=${ZVT_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
jobs=${ZVT_JOBS:-$(nproc)}
build=$root/build-rel-soak

echo "== soak: configure and build"
cmake -S "$root/tests/soak" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
targets=(c_soak_test)
# The JVM soak runs are there when the Java bridge's JVM harness is.
if cmake --build "$build" --target help | grep zvt_jvm_soak_classes >/dev/null; then
  targets+=(zvt_jvm_soak_classes)
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

echo "== soak: tests"
ctest --test-dir "$build" -L soak --output-on-failure -V 2>&1 | tee "$build/soak.log" |
  grep -E '^[0-9]+: (\[ +(OK|FAILED|RUN) +\]|[0-9]+ |daemon killed|service soak|  (wrong answer|event|log): )|tests passed|tests failed' ||
  true
grep -q '100% tests passed' "$build/soak.log" || { echo "soak: tests failed" >&2; exit 1; }
