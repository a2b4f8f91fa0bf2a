#!/usr/bin/env bash
# usage: bash scripts/stages/20-tsan.sh      (scripts/test.sh runs it)
#
# ThreadSanitizer stage: builds the library, the test support and the cancellation stress tests
# with clang -fsanitize=thread in build-rel-tsan (compiled in, see tests/stress/CMakeLists.txt) and runs the tests labelled "stress". Any
# ThreadSanitizer report fails the run (halt_on_error, non-zero exit code).
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  # The usage is the comment above, printed without running anything else.
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
  exit 0
fi
set -euo pipefail
root=${ZVT_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
jobs=${ZVT_JOBS:-$(nproc)}
build=$root/build-rel-tsan
flags="-fsanitize=thread -fno-omit-frame-pointer -g -O1"

bash "$root/scripts/install_deps.sh" base reliability

echo "== tsan: configure and build"
source "$root/scripts/suites.sh"
ninja_folder "$build"
cmake -G Ninja -S "$root/tests/stress" -B "$build" -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
targets=(cancel_stress_test)
# The bridge's stress tests are there when the Java bridge is (each target has its ctest test).
if ctest --test-dir "$build" -N | grep ' event_loop_cancel_stress_test$' >/dev/null; then
  targets+=(event_loop_cancel_stress_test release_race_stress_test release_queued_commands_test)
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
# scripts/flake-hunt.sh builds through the stage, then runs the tests itself.
[[ -z ${ZVT_STAGE_BUILD_ONLY:-} ]] || exit 0

echo "== tsan: stress tests"
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1"
ctest --test-dir "$build" -L stress --output-on-failure -V 2>&1 | tee "$build/stress.log" |
  grep -E '^[0-9]+: (\[|[0-9]+ )|tests passed|tests failed|WARNING: ThreadSanitizer' || true
if grep -q 'WARNING: ThreadSanitizer' "$build/stress.log"; then
  echo "tsan: ThreadSanitizer reported the above" >&2
  exit 1
fi
grep -q '100% tests passed' "$build/stress.log" || { echo "tsan: stress tests failed" >&2; exit 1; }
