#!/usr/bin/env bash
# Valgrind stage: builds the C test suite with g++ in build-rel-valgrind and runs every test
# labelled "c" under memcheck with --track-fds=yes. A test fails on any memory error, on any leak
# (definite, indirect or possible), and on any descriptor open at exit that it did not inherit.
set -euo pipefail
root=${ZVT_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
jobs=${ZVT_JOBS:-$(nproc)}
build=$root/build-rel-valgrind
mkdir -p "$build/valgrind"

# Every test program runs through this wrapper (as the test's emulator).
wrapper=$build/memcheck.sh
cat >"$wrapper" <<'WRAPPER'
#!/usr/bin/env bash
# Runs one test program under memcheck; fails on errors, leaks and descriptors left open.
log_dir=$(dirname "$0")/valgrind
log=$log_dir/$(basename "$1").log
valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect,possible \
  --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=97 --track-fds=yes \
  --child-silent-after-fork=yes --num-callers=30 --log-file="$log" "$@"
status=$?
# Descriptors open at exit, each an "Open ..." entry; those inherited from ctest are expected.
unexpected=$(awk '/==[0-9]+== Open / {if (entry != "") print entry; entry = $0; next}
                  /<inherited from parent>/ {entry = ""}
                  END {if (entry != "") print entry}' "$log")
grep -E 'ERROR SUMMARY|FILE DESCRIPTORS|definitely lost|indirectly lost|possibly lost' "$log" |
  sed 's/^==[0-9]*== /memcheck: /'
if [[ -n "$unexpected" ]]; then
  echo "memcheck: descriptors left open at exit:"
  echo "$unexpected"
  status=98
fi
[[ $status -eq 0 ]] || echo "memcheck: see $log"
exit $status
WRAPPER
chmod +x "$wrapper"

echo "== valgrind: configure and build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$wrapper" >/dev/null
cmake --build "$build" -j "$jobs"
# scripts/flake-hunt.sh builds through the stage, then runs the tests itself.
[[ -z ${ZVT_STAGE_BUILD_ONLY:-} ]] || exit 0

echo "== valgrind: C tests under memcheck"
# Every test still has a bound of its own, wider for the emulation's slowness.
export ZVT_TEST_WATCHDOG_SECONDS=300
ctest --test-dir "$build" -L '^c$' --output-on-failure -j "$jobs" --timeout 900 2>&1 |
  tee "$build/valgrind.log" | grep -E 'Test +#|tests passed|tests failed|memcheck:' || true
grep -q '100% tests passed' "$build/valgrind.log" || { echo "valgrind: failures above" >&2; exit 1; }
ran=$(ls "$build/valgrind"/*.log 2>/dev/null | wc -l)
[[ $ran -gt 0 ]] || { echo "valgrind: no test ran under memcheck" >&2; exit 1; }
echo "valgrind: $ran test programs clean under memcheck (no error, no leak, no stray descriptor)"
