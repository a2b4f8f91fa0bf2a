#!/usr/bin/env bash
# Installs what is missing (as root), then configures, builds and runs every test:
# the host build with g++, the same suite built with clang++ under AddressSanitizer and
# UndefinedBehaviorSanitizer, then every further stage in scripts/stages (sorted by name).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${ZVT_JOBS:-$(nproc)}
export ZVT_ROOT=$root ZVT_JOBS=$jobs

bash "$root/scripts/install_deps.sh"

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
echo "== all tests passed"
