#!/usr/bin/env bash
# usage: bash scripts/stages/25-soak.sh      (scripts/test.sh runs it)
#
# Soak stage: builds the soak and fault tests in the g++ build (build-gcc, configured as
# scripts/test.sh configures it, so that what its suite built is reused) and runs the tests
# labelled "soak": open/release cycles and a million events with descriptors and memory flat, the
# daemon killed midway with a reconnect afterwards, and the service soak (eight binder threads,
# the event loop, cancels, reopens and simulator restarts) for ZVT_SERVICE_SOAK_SECONDS (default
# 60; the folder is configured again here, so its ctest timeout follows).
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  # The usage is the comment above, printed without running anything else.
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
  exit 0
fi
set -euo pipefail
root=${ZVT_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
jobs=${ZVT_JOBS:-$(nproc)}
source "$root/scripts/suites.sh"
build=$root/$suite_gcc_dir

# What build-gcc is configured with (the tools and the benchmarks among it).
bash "$root/scripts/install_deps.sh" base jvm tools bench reliability

echo "== soak: configure and build"
suite_configure gcc
targets=(c_soak_test)
# The JVM soak runs are there when the Java bridge's JVM harness is (with their ctest tests).
if ctest --test-dir "$build" -N | grep ' jvm_soak_test$' >/dev/null; then
  targets+=(zvt_jvm_soak_classes)
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

echo "== soak: tests"
ctest --test-dir "$build" -L '^soak$' --output-on-failure -V 2>&1 | tee "$build/soak.log" |
  grep -E '^[0-9]+: (\[ +(OK|FAILED|RUN) +\]|[0-9]+ |daemon killed|service soak|  (wrong answer|event|log): )|tests passed|tests failed' ||
  true
grep -q '100% tests passed' "$build/soak.log" || { echo "soak: tests failed" >&2; exit 1; }
