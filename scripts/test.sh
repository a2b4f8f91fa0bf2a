#!/usr/bin/env bash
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
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${ZVT_JOBS:-$(nproc)}
export ZVT_ROOT=$root ZVT_JOBS=$jobs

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

run_suite() {
  local dir=$1 env=$2; shift 2
  local name
  echo "== $dir: configure and build"
  if ! { cmake -S "$root" -B "$root/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null &&
         cmake --build "$root/$dir" -j "$jobs"; }; then
    failed "build $dir" "cmake --build $dir -j $jobs"
    return
  fi
  echo "== $dir: test"
  rm -f "$root/$dir/Testing/Temporary/LastTestsFailed.log"
  if ! ctest --test-dir "$root/$dir" --output-on-failure -j "$jobs"; then
    local any=
    while IFS= read -r name; do
      [[ -n $name ]] || continue
      any=1
      failed "ctest $dir: $name" "${env:+$env }ctest --test-dir $dir -R '^$name\$' --output-on-failure"
    done < <(failed_tests "$root/$dir")
    [[ -n $any ]] || failed "ctest in $dir" "${env:+$env }ctest --test-dir $dir --output-on-failure"
  fi
}

run_suite build-gcc "" -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++

sanitizer_env="ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1"
sanitizer_env+=" UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
export ${sanitizer_env?}
run_suite build-clang-asan "$sanitizer_env" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZVT_SANITIZE=ON
unset ASAN_OPTIONS UBSAN_OPTIONS

for stage in "$root"/scripts/stages/*.sh; do
  [[ -e "$stage" ]] || continue
  name=$(basename "$stage")
  echo "== stage $name"
  bash "$stage" || failed "stage $name" "bash scripts/stages/$name"
done
check_temporary_folder
check_processes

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
