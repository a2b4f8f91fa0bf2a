#!/usr/bin/env bash
# usage: bash scripts/stages/35-fuzz.sh      (scripts/test.sh runs it)
#
# Fuzzing stage: builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# in build-rel-fuzz, replays the seed corpora and every recorded regression case, then fuzzes each
# target for a bounded time. Any crash, sanitizer report or failed check fails the stage.
#   ZVT_FUZZ_SECONDS  time per target (default 60)
#   ZVT_FUZZ_JOBS     parallel processes per target (default 1)
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  # The usage is the comment above, printed without running anything else.
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
  exit 0
fi
set -euo pipefail
root=${ZVT_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
jobs=${ZVT_JOBS:-$(nproc)}
seconds=${ZVT_FUZZ_SECONDS:-60}
per_target=${ZVT_FUZZ_JOBS:-1}
build=$root/build-rel-fuzz

echo "== fuzz: configure and build"
cmake -S "$root/fuzz" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=None >/dev/null
cmake --build "$build" -j "$jobs"

mapfile -t targets < <(cd "$build" && ls -1 -- *_fuzz 2>/dev/null | sort)
[[ ${#targets[@]} -gt 0 ]] || { echo "no fuzz targets built" >&2; exit 1; }

max_len() {
  case $1 in
    byte_buffer_fuzz|event_stream_fuzz|event_loop_fuzz) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

# Seeds and regression cases: each must run clean.
for target in "${targets[@]}"; do
  inputs=("$root/fuzz/corpus/$target")
  [[ -d "$root/fuzz/regressions/$target" ]] && inputs+=("$root/fuzz/regressions/$target")
  "$build/$target" -runs=0 "${inputs[@]}" >"$build/$target.replay.log" 2>&1 ||
    { tail -40 "$build/$target.replay.log"; echo "fuzz: $target fails on a recorded input" >&2; exit 1; }
  echo "fuzz: $target replays its seeds and regression cases clean"
done

# One target: per_target processes sharing one corpus (each picks up what the others add), each
# writing fuzz-N.log beside its artifacts.
run_target() {
  local target=$1 work=$build/work/$1 artifacts=$build/artifacts/$1 pids=() i status=0
  mkdir -p "$work" "$artifacts"
  cp -n "$root/fuzz/corpus/$target"/* "$work"/
  for (( i = 0; i < per_target; i++ )); do
    (cd "$artifacts" &&
     exec "$build/$target" -max_total_time="$seconds" -max_len="$(max_len "$target")" \
       -timeout=30 -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" \
       >"$artifacts/fuzz-$i.log" 2>&1) &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  return $status
}

# As many targets at a time as there are jobs (two on a CI machine with two cores), each for
# its bounded time.
status=0
pids=()
names=()
slots=$(( jobs / per_target )); (( slots < 1 )) && slots=1
for target in "${targets[@]}"; do
  run_target "$target" & pids+=($!); names+=("$target")
  while (( $(jobs -rp | wc -l) >= slots )); do wait -n || true; done
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || { echo "fuzz: ${names[$i]} stopped with a finding" >&2; status=1; }
done

for target in "${targets[@]}"; do
  logs=("$build/artifacts/$target"/fuzz-*.log)
  log=${logs[0]}
  execs=$(cat "${logs[@]}" | awk '/stat::number_of_executed_units/ {n += $2} END {print n + 0}')
  cov=$(grep -ho 'cov: [0-9]*' "$log" | tail -1)
  ft=$(grep -ho 'ft: [0-9]*' "$log" | tail -1)
  corpus=$(ls "$build/work/$target" | wc -l)
  echo "fuzz: $target ${seconds}s x $per_target: $execs executions, $cov, $ft, corpus $corpus"
  if compgen -G "$build/artifacts/$target/crash-*" >/dev/null ||
     compgen -G "$build/artifacts/$target/leak-*" >/dev/null ||
     compgen -G "$build/artifacts/$target/timeout-*" >/dev/null ||
     compgen -G "$build/artifacts/$target/oom-*" >/dev/null; then
    ls "$build/artifacts/$target" >&2
    status=1
  fi
done
[[ $status -eq 0 ]] || { echo "fuzz: findings above (artifacts in $build/artifacts)" >&2; exit 1; }
echo "fuzz: ${#targets[@]} targets, no finding"
