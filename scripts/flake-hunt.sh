#!/usr/bin/env bash
# usage: bash scripts/flake-hunt.sh [TEST...]
#
# Hunts flaky tests: runs the tests again and again under a background CPU load that saturates the
# machine, and prints what failed and how often.
#
# TEST is a ctest test name (a regular expression, as ctest -R takes it) or a stage's name
# (40-demo or 40-demo.sh); without, every ctest test and every stage. The suites:
#   gcc       every ctest test of the g++ build (build-gcc, as scripts/test.sh builds it)
#   asan      every ctest test of the AddressSanitizer build (build-clang-asan)
#   tsan      the stress tests under ThreadSanitizer (build-rel-tsan, scripts/stages/20-tsan.sh)
#   memcheck  the C tests under valgrind's memcheck (build-rel-valgrind, 30-valgrind.sh)
#   stages    every stage script of scripts/stages
#
# Environment:
#   ZVT_HUNT_RUNS        runs of each ctest test, one after another (default 20)
#   ZVT_HUNT_STAGE_RUNS  runs of each stage (default 5)
#   ZVT_HUNT_SUITES      the suites to run (default "gcc asan tsan memcheck stages")
#   ZVT_HUNT_LOAD        stress-ng CPU workers beside the tests (default: the number of
#                        processors; 0 starts none, for a second hunt beside a first)
#   ZVT_JOBS             build and ctest jobs (default: the number of processors)
#
# SIGTERM ends the hunt after the run in progress, with the summary of the runs so far.
#
# The logs of every failed run are kept in build-flake-hunt/. As root the JVM tests and the demo
# stages use the fixed socket path /data/zvt/socket; on a shared machine run the hunt in a mount
# namespace of its own:
#   unshare -m bash -c 'mount -t tmpfs tmpfs /data && bash scripts/flake-hunt.sh'
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  # The usage is the comment above, printed without running anything else.
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
  exit 0
fi
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${ZVT_JOBS:-$(nproc)}
runs=${ZVT_HUNT_RUNS:-20}
stage_runs=${ZVT_HUNT_STAGE_RUNS:-5}
suites=${ZVT_HUNT_SUITES:-gcc asan tsan memcheck stages}
load=${ZVT_HUNT_LOAD:-$(nproc)}
export ZVT_ROOT=$root ZVT_JOBS=$jobs
source "$root/scripts/suites.sh"
logs=$root/build-flake-hunt
mkdir -p "$logs"

bash "$root/scripts/install_deps.sh" base jvm tools reliability hunt || exit 1

# The selection: ctest names into one expression, stage names into a list.
tests=()
stages=()
for name in "$@"; do
  if [[ -f $root/scripts/stages/${name%.sh}.sh ]]; then
    stages+=("${name%.sh}.sh")
  else
    tests+=("$name")
  fi
done
if [[ $# -eq 0 ]]; then
  for stage in "$root"/scripts/stages/*.sh; do stages+=("$(basename "$stage")"); done
fi
selection=()
[[ ${#tests[@]} -gt 0 ]] && selection=(-R "^($(IFS='|'; echo "${tests[*]}"))\$")
# Only stages named: only the stages run.
[[ $# -gt 0 && ${#tests[@]} -eq 0 ]] && suites=stages

# SIGTERM: no further run starts; the summary covers the runs done.
stop=0
trap 'stop=1' TERM

load_pid=
stop_load() {
  if [[ -n $load_pid ]]; then
    kill -TERM "$load_pid" 2>/dev/null
    wait "$load_pid" 2>/dev/null
    load_pid=
  fi
}
trap stop_load EXIT
if [[ $load -gt 0 ]]; then
  stress-ng --cpu "$load" --timeout 0 --quiet &
  load_pid=$!
  echo "== flake hunt: stress-ng --cpu $load beside the tests (pid $load_pid)"
fi

# One line per failure kind: "what<TAB>failed runs<TAB>runs<TAB>logs".
report=()
hunted() {  # what, failed, runs, logs
  report+=("$1"$'\t'"$2"$'\t'"$3"$'\t'"$4")
}

configure() {  # gcc or asan: the suite's folder, configured and built as scripts/test.sh does
  local -n dir=suite_$1_dir
  suite_configure "$1" && cmake --build "$root/$dir" -j "$jobs" >"$logs/$dir-build.log" 2>&1 ||
    { tail -n 30 "$logs/$dir-build.log" >&2; echo "flake hunt: $dir did not build" >&2; return 1; }
}

# Runs the selected ctest tests of a build folder runs times, counting each test's failures.
hunt_ctest() {  # suite, build folder, ctest options...
  local suite=$1 dir=$2; shift 2
  local run name count listed start
  listed=$(ctest --test-dir "$root/$dir" -N "${selection[@]}" "$@" | sed -n 's/^ *Test *#[0-9]*: //p')
  if [[ -z $listed ]]; then
    echo "== $suite: no selected test in $dir"
    return
  fi
  echo "== $suite: $(wc -l <<<"$listed") tests in $dir, $runs runs"
  declare -A failures=()
  start=$SECONDS
  for (( run = 1; run <= runs && !stop; run++ )); do
    rm -f "$root/$dir/Testing/Temporary/LastTestsFailed.log"
    if ! ctest --test-dir "$root/$dir" --output-on-failure -j "$jobs" "${selection[@]}" "$@" \
         >"$logs/$suite-run$run.log" 2>&1; then
      while IFS= read -r name; do
        name=${name#*:}
        failures[$name]=$(( ${failures[$name]:-0} + 1 ))
        echo "   run $run: $name failed"
      done < <(cat "$root/$dir/Testing/Temporary/LastTestsFailed.log" 2>/dev/null)
    else
      rm -f "$logs/$suite-run$run.log"
    fi
  done
  run=$(( run - 1 ))
  echo "   $suite: $run runs in $(( SECONDS - start )) s"
  while IFS= read -r name; do
    count=${failures[$name]:-0}
    if [[ $count -gt 0 ]]; then
      hunted "$suite $name" "$count" "$run" "$logs/$suite-run*.log"
    fi
  done <<<"$listed"
  [[ ${#failures[@]} -gt 0 ]] || hunted "$suite (every test)" 0 "$run" ""
}

for suite in $suites; do
  (( stop )) && break
  case $suite in
    gcc)
      configure gcc && hunt_ctest gcc "$suite_gcc_dir" "${suite_gcc_ctest[@]}" ;;
    asan)
      # With the sanitizers' options that scripts/test.sh runs the suite with.
      asan_env=($suite_asan_env)
      configure asan && { export "${asan_env[@]}"; hunt_ctest asan "$suite_asan_dir"; }
      unset "${asan_env[@]%%=*}" ;;
    tsan)
      # The stage builds its folder; the hunt then runs the stress tests as the stage does.
      ZVT_STAGE_BUILD_ONLY=1 bash "$root/scripts/stages/20-tsan.sh" >"$logs/tsan-build.log" 2>&1 &&
        TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1" \
        hunt_ctest tsan build-rel-tsan -L stress ||
        echo "flake hunt: the ThreadSanitizer build failed ($logs/tsan-build.log)" >&2 ;;
    memcheck)
      ZVT_STAGE_BUILD_ONLY=1 bash "$root/scripts/stages/30-valgrind.sh" >"$logs/memcheck-build.log" 2>&1 &&
        ZVT_TEST_WATCHDOG_SECONDS=300 hunt_ctest memcheck build-rel-valgrind -L '^c$' --timeout 900 ||
        echo "flake hunt: the valgrind build failed ($logs/memcheck-build.log)" >&2 ;;
    stages)
      for stage in "${stages[@]}"; do
        (( stop )) && break
        failed_runs=0
        start=$SECONDS
        echo "== stage $stage: $stage_runs runs"
        for (( run = 1; run <= stage_runs && !stop; run++ )); do
          log=$logs/${stage%.sh}-run$run.log
          if bash "$root/scripts/stages/$stage" >"$log" 2>&1; then
            rm -f "$log"
          else
            failed_runs=$(( failed_runs + 1 ))
            echo "   run $run failed: $(grep -E 'FAIL|fail|error' "$log" | tail -n 1)"
          fi
        done
        run=$(( run - 1 ))
        echo "   $stage: $run runs in $(( SECONDS - start )) s"
        hunted "stage $stage" "$failed_runs" "$run" \
          "$( [[ $failed_runs -gt 0 ]] && echo "$logs/${stage%.sh}-run*.log")"
      done ;;
    *) echo "flake hunt: no suite '$suite'" >&2; exit 2 ;;
  esac
done
stop_load

echo
echo "== flake hunt: what failed, how often"
status=0
for entry in "${report[@]}"; do
  IFS=$'\t' read -r what count total where <<<"$entry"
  if [[ $count -gt 0 ]]; then
    status=1
    printf '  FAILED %2d of %2d runs: %s (logs: %s)\n' "$count" "$total" "$what" "$where"
  else
    printf '  passed all %2d runs: %s\n' "$total" "$what"
  fi
done
exit $status
