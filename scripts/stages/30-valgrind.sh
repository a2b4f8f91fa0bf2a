#!/usr/bin/env bash
# usage: bash scripts/stages/30-valgrind.sh      (scripts/test.sh runs it)
#
# Valgrind stage: runs every test labelled "c" of the g++ build (build-gcc, configured as
# scripts/test.sh configures it; only the C tests' programs are built here, which its suite built
# already) under memcheck with --track-fds=yes. A test fails on any memory error, on any leak
# (definite, indirect or possible), and on any descriptor open at exit that it did not inherit.
#
# build-rel-valgrind holds the wrapper, the logs, and the tests as ctest lists them in build-gcc
# (its CTestTestfile.cmake: each test's command, the program started through the wrapper, and its
# properties), so that ctest --test-dir build-rel-valgrind runs them as ctest would in build-gcc.
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  # The usage is the comment above, printed without running anything else.
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
  exit 0
fi
set -euo pipefail
root=${ZVT_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
jobs=${ZVT_JOBS:-$(nproc)}
source "$root/scripts/suites.sh"
programs=$root/$suite_gcc_dir
build=$root/build-rel-valgrind

# What build-gcc is configured with (the tools and the benchmarks among it), and valgrind and jq.
bash "$root/scripts/install_deps.sh" base jvm tools bench reliability
rm -rf "$build"
mkdir -p "$build/valgrind"

# Every test program runs through this wrapper.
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

echo "== valgrind: configure and build the C tests in $suite_gcc_dir"
suite_configure gcc
tests=$(ctest --test-dir "$programs" -L '^c$' --show-only=json-v1)
# The test programs: the commands that start a program of the build folder (the others, such as
# cmake -P scripts, run as they are).
mapfile -t targets < <(jq -r --arg dir "$programs/" \
  '.tests[].command[0] | select(startswith($dir)) | ltrimstr($dir) | split("/") | last' <<<"$tests")
[[ ${#targets[@]} -gt 0 ]] || { echo "valgrind: no C test program in $programs" >&2; exit 1; }
cmake --build "$programs" -j "$jobs" --target "${targets[@]}"

# Each test as add_test and set_tests_properties, every argument a bracket argument; a property
# that is a list (LABELS, ENVIRONMENT) joined with ';', as CMake keeps lists.
jq -r --arg dir "$programs/" --arg wrapper "$wrapper" '
  def arg: "[==[" + (if type == "array" then map(tostring) | join(";") else tostring end) + "]==]";
  .tests[] |
  "add_test(\(.name | arg) \((if (.command[0] | startswith($dir)) then [$wrapper] else [] end
                              + .command) | map(arg) | join(" ")))",
  "set_tests_properties(\(.name | arg) PROPERTIES \(.properties | map("\(.name) \(.value | arg)")
                                                   | join(" ")))"' \
  <<<"$tests" >"$build/CTestTestfile.cmake"
# scripts/flake-hunt.sh builds through the stage, then runs the tests itself.
[[ -z ${ZVT_STAGE_BUILD_ONLY:-} ]] || exit 0

# The failures of a ctest run's output (--output-on-failure): each failed test's name, its
# assertion texts (from a GoogleTest "FILE:LINE: Failure" to its "[  FAILED  ]" line), its
# watchdog and memcheck lines, then where the whole output and the memcheck logs are.
summarize_failures() {  # ctest output file
  awk '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
      name = $0; sub(/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /, "", name); sub(/ .*/, "", name)
      failed = ($0 ~ /\*\*\*|Failed|Timeout|Exception/ && $0 !~ / Passed /)
      if (failed) print "FAILED: " name
      shown = 0; inside = 0; next
    }
    /^[0-9]+% tests passed/ { failed = 0 }
    !failed { next }
    /: Failure$/ { inside = 1 }
    (inside || /^watchdog: |^memcheck: |^\[  FAILED  \]/) && shown < 40 { print "  " $0; shown++ }
    /^\[  FAILED  \]/ { inside = 0 }
  ' "$1"
  echo "memcheck: the failures' text is above; the whole run's output: $1, each program's memcheck log: $build/valgrind/PROGRAM.log"
}

# The summary itself, on a test that fails on purpose: its assertion text must show in it.
support_test=$programs/tests/support_test
cmake --build "$programs" -j "$jobs" --target support_test >/dev/null
mkdir -p "$build/summary-check"
cat >"$build/summary-check/CTestTestfile.cmake" <<CHECK
add_test([==[failing_fixture]==] [==[$wrapper]==] [==[$support_test]==]
         [==[--gtest_filter=Fixture.DISABLED_FailsWithItsText]==] [==[--gtest_also_run_disabled_tests]==])
CHECK
if ctest --test-dir "$build/summary-check" --output-on-failure >"$build/summary-check/run.log" 2>&1; then
  echo "valgrind: the fixture that fails on purpose passed" >&2
  exit 1
fi
summary=$(summarize_failures "$build/summary-check/run.log")
grep -q "^FAILED: failing_fixture$" <<<"$summary" &&
  grep -q "^  .*the fixture's own failure text" <<<"$summary" &&
  grep -qF "  memcheck: see $build/valgrind/support_test.log" <<<"$summary" ||
  { echo "valgrind: the summary of a failure does not show its text: $summary" >&2; exit 1; }
rm -f "$build/valgrind/support_test.log"
echo "valgrind: a failure's summary shows its assertion text"

echo "== valgrind: C tests under memcheck"
# Every test still has a bound of its own, wider for the emulation's slowness.
export ZVT_TEST_WATCHDOG_SECONDS=300
ctest --test-dir "$build" -L '^c$' --output-on-failure -j "$jobs" --timeout 900 2>&1 |
  tee "$build/valgrind.log" | grep -E 'Test +#|tests passed|tests failed|memcheck:' || true
if ! grep -q '100% tests passed' "$build/valgrind.log"; then
  echo "== valgrind: what failed" >&2
  summarize_failures "$build/valgrind.log" >&2
  exit 1
fi
ran=$(ls "$build/valgrind"/*.log 2>/dev/null | wc -l)
[[ $ran -gt 0 ]] || { echo "valgrind: no test ran under memcheck" >&2; exit 1; }
echo "valgrind: $ran test programs clean under memcheck (no error, no leak, no stray descriptor)"
