#!/usr/bin/env bash
# usage: bash scripts/test.sh
#
# Installs what is missing (as root), then configures, builds and runs every test:
# the host build with g++, the same suite built with clang++ under AddressSanitizer and
# UndefinedBehaviorSanitizer, then every further stage in scripts/stages (sorted by name).
#
# A failure does not stop the run: every suite and stage runs, and the run ends with a summary
# that names each failed build, ctest test and stage with the one command that reruns just it.
#
# Everything runs with TMPDIR set to a fresh folder of its own inside the temporary folder
# (TMPDIR, or /tmp): at the end that folder must be empty, and no new entry named like the tests'
# (zvt-*, zvtctl-*, libcom_zentrovia_service-*) may have appeared beside it; otherwise the run
# fails, naming what was left. The folder goes in every case. (The JVM's own per-user folder
# /tmp/hsperfdata_USER, which every JVM on the machine shares, is not the tests'; the project's
# JVMs and javac run with -XX:-UsePerfData and write nothing there.)
#
# Every process the run starts carries ZVT_TEST_RUN=<this run> in its environment; at the end no
# such process may be left (a test's daemon or child that outlived it): the run names them, ends
# them and fails.
#
# Each part (a suite's configure and build, its tests, each stage) ends with a line that gives its
# elapsed time, "== PART: N s", and the summary lists them all, so that a slow part shows.
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  # The usage is the comment above, printed without running anything else.
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
  exit 0
fi
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${ZVT_JOBS:-$(nproc)}
export ZVT_ROOT=$root ZVT_JOBS=$jobs
source "$root/scripts/suites.sh"
run_start=$SECONDS

bash "$root/scripts/install_deps.sh" || exit 1

outer_tmp=${TMPDIR:-/tmp}
ours='^(zvt-|zvtctl-|libcom_zentrovia_service-)'
outer_before=$(ls -A "$outer_tmp" | grep -E "$ours" || true)
run_tmp=$(mktemp -d "$outer_tmp/zvt-test-run-XXXXXX") || exit 1
# Readable by all, as the temporary folder is: the demo stage runs a copy as another user.
chmod 755 "$run_tmp"
trap 'rm -rf "$run_tmp"' EXIT
export TMPDIR=$run_tmp
export ZVT_TEST_RUN=$$-${run_tmp##*-}

# What failed, one entry each: "what<TAB>the command that reruns it".
failures=()
failed() { failures+=("$1"$'\t'"$2"); }

# The elapsed time of each part, one entry each: "seconds<TAB>part".
timings=()
part_start=$SECONDS
# Ends the part begun at part_start: prints and records its time, and begins the next.
part_done() {
  local took=$(( SECONDS - part_start ))
  echo "== $1: $took s"
  timings+=("$took"$'\t'"$1")
  part_start=$SECONDS
}

# Fails when the run left anything in its temporary folder, or anything of its kind beside it.
check_temporary_folder() {
  local left new
  left=$(cd "$run_tmp" && find . -mindepth 1 | sed 's|^\./||' | sort)
  new=$(comm -13 <(printf '%s\n' "$outer_before" | sort) \
                 <(ls -A "$outer_tmp" | grep -E "$ours" | grep -vxF "$(basename "$run_tmp")" | sort))
  if [[ -n $left || -n $new ]]; then
    [[ -n $left ]] && printf 'left in the temporary folder: %s\n' $left >&2
    [[ -n $new ]] && printf 'left in %s: %s\n' "$outer_tmp" $new >&2
    echo "== FAILED: the tests left files in the temporary folder" >&2
    failed "files left in the temporary folder (listed above)" "bash scripts/test.sh"
    return
  fi
  echo "== temporary folder: nothing left"
}

# Fails when a process of this run outlived it: any process but this shell whose environment
# holds this run's mark. Read with builtins only, so that the check itself starts no process.
check_processes() {
  local dir pid entry comm left=()
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    [[ $pid == "$$" || $pid == "$BASHPID" ]] && continue
    while IFS= read -r -d '' entry; do
      if [[ $entry == "ZVT_TEST_RUN=$ZVT_TEST_RUN" ]]; then
        comm=
        read -r comm <"$dir/comm" 2>/dev/null
        left+=("$pid ($comm)")
        break
      fi
    done 2>/dev/null <"$dir/environ"
  done
  if [[ ${#left[@]} -ne 0 ]]; then
    printf 'still running after the tests: %s\n' "${left[@]}" >&2
    echo "== FAILED: the tests left processes running (ended now)" >&2
    for entry in "${left[@]}"; do kill -KILL "${entry%% *}" 2>/dev/null; done
    failed "processes left running: ${left[*]}" "bash scripts/test.sh"
    return
  fi
  echo "== processes: none left"
}

# The ctest tests that failed in the last run in a build folder.
failed_tests() {
  local list=$1/Testing/Temporary/LastTestsFailed.log
  [[ -f $list ]] && sed 's/^[0-9]*://' "$list"
}

run_suite() {  # gcc or asan (scripts/suites.sh)
  local -n dir=suite_$1_dir ctest_options=suite_$1_ctest run_env=suite_$1_env
  local name
  echo "== $dir: configure and build"
  part_start=$SECONDS
  if ! { suite_configure "$1" && cmake --build "$root/$dir" -j "$jobs"; }; then
    failed "build $dir" "cmake --build $dir -j $jobs"
    part_done "$dir: configure and build (failed)"
    return
  fi
  part_done "$dir: configure and build"
  echo "== $dir: test"
  rm -f "$root/$dir/Testing/Temporary/LastTestsFailed.log"
  if ! env $run_env ctest --test-dir "$root/$dir" --output-on-failure -j "$jobs" "${ctest_options[@]}"; then
    local any=
    while IFS= read -r name; do
      [[ -n $name ]] || continue
      any=1
      failed "ctest $dir: $name" "${run_env:+$run_env }ctest --test-dir $dir -R '^$name\$' --output-on-failure"
    done < <(failed_tests "$root/$dir")
    [[ -n $any ]] ||
      failed "ctest in $dir" "${run_env:+$run_env }ctest --test-dir $dir --output-on-failure ${ctest_options[*]@Q}"
  fi
  part_done "$dir: test"
}

run_suite gcc
run_suite asan

# A failed stage's entry in the summary carries the last line it wrote to standard error (its
# reason, or where its logs are), kept aside while it runs and removed after it.
stage_err=$run_tmp/.stage-stderr
for stage in "$root"/scripts/stages/*.sh; do
  [[ -e "$stage" ]] || continue
  name=$(basename "$stage")
  echo "== stage $name"
  part_start=$SECONDS
  # Its standard error through tee, its standard output as it is; the status is the stage's
  # (pipefail).
  if { bash "$stage" 2>&1 1>&3 3>&- | tee "$stage_err" >&2 3>&-; } 3>&1; then
    part_done "stage $name"
  else
    reason=$(grep -v '^[[:space:]]*$' "$stage_err" | tail -n 1 || true)
    failed "stage $name${reason:+: $reason}" "bash scripts/stages/$name"
    part_done "stage $name (failed)"
  fi
  rm -f "$stage_err"
done
check_temporary_folder
check_processes

echo
echo "== elapsed time of each part ($jobs jobs):"
for entry in "${timings[@]}"; do
  printf '  %5d s  %s\n' "${entry%%$'\t'*}" "${entry#*$'\t'}"
done
printf '  %5d s  %s\n' $(( SECONDS - run_start )) "the whole run"

if [[ ${#failures[@]} -eq 0 ]]; then
  echo "== all tests passed"
  exit 0
fi
echo
echo "== FAILED: ${#failures[@]} part(s) of the run; rerun each alone, from $root:"
for entry in "${failures[@]}"; do
  echo "  ${entry%%$'\t'*}"
  echo "      ${entry#*$'\t'}"
done
exit 1
