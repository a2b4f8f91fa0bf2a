#!/usr/bin/env bash
# Installs what is missing (as root), then configures, builds and runs every test:
# the host build with g++, the same suite built with clang++ under AddressSanitizer and
# UndefinedBehaviorSanitizer, then every further stage in scripts/stages (sorted by name).
#
# Everything runs with TMPDIR set to a fresh folder of its own inside the temporary folder
# (TMPDIR, or /tmp): at the end that folder must be empty, and no new entry named like the tests'
# (zvt-*, zvtctl-*, libcom_zentrovia_service-*) may have appeared beside it; otherwise the run
# fails, naming what was left. The folder goes in every case. (The JVM's own per-user folder
# /tmp/hsperfdata_USER, which every JVM on the machine shares, is not the tests'; the project's
# JVMs and javac run with -XX:-UsePerfData and write nothing there.)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${ZVT_JOBS:-$(nproc)}
export ZVT_ROOT=$root ZVT_JOBS=$jobs

bash "$root/scripts/install_deps.sh"

outer_tmp=${TMPDIR:-/tmp}
ours='^(zvt-|zvtctl-|libcom_zentrovia_service-)'
outer_before=$(ls -A "$outer_tmp" | grep -E "$ours" || true)
run_tmp=$(mktemp -d "$outer_tmp/zvt-test-run-XXXXXX")
# Readable by all, as the temporary folder is: the demo stage runs a copy as another user.
chmod 755 "$run_tmp"
trap 'rm -rf "$run_tmp"' EXIT
export TMPDIR=$run_tmp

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
    return 1
  fi
  echo "== temporary folder: nothing left"
}

run_suite() {
  local dir=$1; shift
  echo "== $dir: configure and build"
  cmake -S "$root" -B "$root/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$root/$dir" -j "$jobs"
  echo "== $dir: test"
  ctest --test-dir "$root/$dir" --output-on-failure -j "$jobs"
}

run_suite build-gcc -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite build-clang-asan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZVT_SANITIZE=ON
unset ASAN_OPTIONS UBSAN_OPTIONS

for stage in "$root"/scripts/stages/*.sh; do
  [[ -e "$stage" ]] || continue
  echo "== stage $(basename "$stage")"
  bash "$stage"
done
check_temporary_folder
echo "== all tests passed"
