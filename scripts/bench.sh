#!/usr/bin/env bash
# Runs the benchmarks of the library's hot paths and prints one table: each benchmark, the
# library's figure, its baseline, the ratio, and the poll-then-transfer limit loop where it
# applies; then the heap figures. Not part of the test run: timings on shared machines are noise.
#
# Builds in build-bench (RelWithDebInfo). Environment:
#   ZVT_BENCH_REPETITIONS  repetitions of each benchmark, medians reported (default 10)
#   ZVT_BENCH_MIN_TIME     seconds of the library's own timed work per repetition (default 0.3)
#   ZVT_BENCH_CPUS         "reader,peer": the CPUs of the measured thread and of the peer thread
#                          (default: the last two CPUs the process may use)
#   ZVT_JOBS               build jobs (default: nproc)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
results=$build/bench-results
jobs=${ZVT_JOBS:-$(nproc)}
repetitions=${ZVT_BENCH_REPETITIONS:-10}
min_time=${ZVT_BENCH_MIN_TIME:-0.3}

bash "$root/scripts/install_deps.sh"

# bench/ joins the top-level build: through the top-level CMakeLists.txt once it adds the
# directory, until then through the project-include hook.
hook=(-UCMAKE_PROJECT_zentrovia_service_INCLUDE)
if ! grep -Eq '^[[:space:]]*add_subdirectory\(bench\)' "$root/CMakeLists.txt"; then
  hook=(-DCMAKE_PROJECT_zentrovia_service_INCLUDE="$root/bench/attach.cmake")
fi
echo "== configure and build ($build)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${hook[@]}" >/dev/null
targets=(zvt_c_bench zvt_trace_bench)
jvm_env=$build/bench/jvm/bench.env
[[ -f "$jvm_env" ]] && targets+=(zvt_jvm_bench)
cmake --build "$build" -j "$jobs" --target "${targets[@]}" >/dev/null

mkdir -p "$results"
rows=$results/rows.tsv
heap=$results/heap.tsv
: >"$rows"
: >"$heap"

# One table row: label, kind (time: µs per item; events: items/s; bytes: MiB/s of size-byte
# items), size, ours_ns, baseline_ns, limit_ns, ours/baseline and ours/limit as time ratios
# ("-" where there is no limit loop), target (limit1.1, base0.9, add50 or -).
row() { printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$rows"; }

echo "== C benchmarks: $repetitions repetitions, ${min_time}s each"
c_bench=$build/bench/zvt_c_bench
"$c_bench" --benchmark_filter='^(round_trip|test_result_events|byte_buffer|byte_buffer_prefilled)/' \
  --benchmark_repetitions="$repetitions" --benchmark_min_time="$min_time" \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$results/c.json" --benchmark_out_format=json >"$results/c.log" 2>&1 ||
  { cat "$results/c.log" >&2; exit 1; }
"$c_bench" --benchmark_filter='_heap/' \
  --benchmark_out="$results/c_heap.json" --benchmark_out_format=json >"$results/c_heap.log" 2>&1 ||
  { cat "$results/c_heap.log" >&2; exit 1; }

# Medians of the paired counters, one line per benchmark: key, ours, raw, limit, vs_raw, vs_limit.
c_medians=$(jq -r '.benchmarks[]
  | select(.aggregate_name == "median")
  | [(.run_name | sub("/manual_time$"; "")), .ours_ns, .raw_ns, .limit_ns, .vs_raw, .vs_limit]
  | @tsv' "$results/c.json")
c_row() {
  local key=$1 label=$2 kind=$3 size=$4 target=$5 line
  line=$(awk -F'\t' -v key="$key" '$1 == key' <<<"$c_medians")
  [[ -n "$line" ]] || { echo "no result for $key" >&2; exit 1; }
  IFS=$'\t' read -r _ ours raw limit vs_raw vs_limit <<<"$line"
  row "$label" "$kind" "$size" "$ours" "$raw" "$limit" "$vs_raw" "$vs_limit" "$target"
}
c_row round_trip "C: command round trip, zvte_send_selftest vs raw write/read" time 0 limit1.1
c_row test_result_events "C: test-result events, event primitives vs raw reads" events 0 limit1.1
c_row byte_buffer/64 "C: byte-buffer receive 64 B vs raw read" bytes 64 -
c_row byte_buffer/4096 "C: byte-buffer receive 4 KiB vs raw read" bytes 4096 -
c_row byte_buffer/65536 "C: byte-buffer receive 64 KiB vs raw read" bytes 65536 base0.9
c_row byte_buffer/1048576 "C: byte-buffer receive 1 MiB vs raw read" bytes 1048576 base0.9
c_row byte_buffer_prefilled/65536 "C: byte-buffer receive 64 KiB, pre-filled socket" bytes 65536 base0.9
c_row byte_buffer_prefilled/1048576 "C: byte-buffer receive 1 MiB, pre-filled socket" bytes 1048576 base0.9

echo "== tracer benchmark: $repetitions repetitions, ${min_time}s each"
"$build/bench/zvt_trace_bench" --benchmark_repetitions="$repetitions" \
  --benchmark_min_time="$min_time" --benchmark_report_aggregates_only=true \
  --benchmark_out="$results/trace.json" --benchmark_out_format=json >"$results/trace.log" 2>&1 ||
  { cat "$results/trace.log" >&2; exit 1; }
trace_median=$(jq -r '.benchmarks[] | select(.aggregate_name == "median")
  | [.traced_ns, .direct_ns, .vs_direct] | @tsv' "$results/trace.json")
[[ -n "$trace_median" ]] || { echo "no result for trace_round_trip" >&2; exit 1; }
IFS=$'\t' read -r traced direct vs_direct <<<"$trace_median"
row "Tracer: command round trip through zvt_trace vs straight to the daemon" time 0 \
  "$traced" "$direct" - "$vs_direct" - add50

# Heap: label, items, peak bytes, bytes still live, allocations, Java bytes per item ("-" in C).
jq -r 'def size: tonumber
    | if . >= 1048576 then "\(. / 1048576) MiB" elif . >= 1024 then "\(. / 1024) KiB"
      else "\(.) B" end;
  .benchmarks[] | select(.run_type == "iteration")
  | if .error_occurred then error("\(.name): \(.error_message)") else . end
  | (.name | sub("/iterations:1$"; "") | split("/")) as $part
  | if $part[0] == "byte_buffer_heap"
    then ["C: byte-buffer receive \($part[1] | size)", $part[2]]
    else ["C: test-result events", $part[1]] end
    + [.peak_bytes, .live_bytes, .allocations, "-", "-"]
  | @tsv' "$results/c_heap.json" >>"$heap"

# The JVM benchmarks print their rows and heap lines in the same columns.
if [[ -f "$jvm_env" ]]; then
  echo "== JVM benchmarks: $repetitions rounds after warm-up"
  status=0
  bash "$root/bench/jvm/run.sh" "$jvm_env" -Dzvt.bench.rounds="$repetitions" \
    >"$results/jvm.tsv" || status=$?
  if ((status == 77)); then
    echo "JVM benchmarks skipped: they need /data/zvt (run as root)"
  elif ((status != 0)); then
    exit "$status"
  fi
  sed -n 's/^row\t//p' "$results/jvm.tsv" >>"$rows"
  sed -n 's/^heap\t//p' "$results/jvm.tsv" >>"$heap"
else
  echo "JVM benchmarks not built: no JDK"
fi

ZVT_BENCH_JAVA_BIN=$(sed -n 's/^ZVT_BENCH_JAVA=//p' "$jvm_env" 2>/dev/null || true)
ZVT_BENCH_JAVA_BIN=${ZVT_BENCH_JAVA_BIN:-java}
table=$results/table.md
{
  echo "| Benchmark | Unit | Ours | Baseline | Ours/baseline | Limit loop | Ours/limit | Target | Met |"
  echo "|---|---|--:|--:|--:|--:|--:|---|---|"
  awk -F'\t' '
    function figure(ns) {
      if (kind == "time") return sprintf("%.2f", ns / 1000)
      if (kind == "events") return sprintf("%.0f", 1e9 / ns)
      return sprintf("%.0f", size * 1e9 / ns / 1048576)
    }
    # Ratios in the unit of the row: a time ratio for µs, a rate ratio for rates.
    function ratio(time_ratio) { return kind == "time" ? time_ratio : 1 / time_ratio }
    function shown(value) { return sprintf(value >= 0.1 ? "%.3f" : "%.2g", value) }
    {
      kind = $2; size = $3
      unit = kind == "time" ? "µs per round trip" : (kind == "events" ? "events/s" : "MiB/s")
      limit = $6 == "-" ? "—" : figure($6)
      vs_limit = $8 == "-" ? "—" : shown(ratio($8))
      if ($9 == "limit1.1") {
        target = kind == "time" ? "ours/limit ≤ 1.10" : "ours/limit ≥ 0.91 (within 1.1x)"
        met = $8 <= 1.10 ? "yes" : "no"
      } else if ($9 == "add50") {
        target = "ours − baseline ≤ 50 µs"
        met = $4 - $5 <= 50000 ? "yes" : "no"
      } else if ($9 == "base0.9") {
        target = "ours/baseline ≥ 0.90"
        met = 1 / $7 >= 0.90 ? "yes" : "no"
      } else {
        target = "—"; met = "—"
      }
      printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", \
        $1, unit, figure($4), figure($5), shown(ratio($7)), limit, vs_limit, target, met
    }' "$rows"
  echo
  echo "| Heap of the measured thread | Items | Native peak (B) | Native left (B) |" \
    "Native allocations | Java allocated per item (B) | Java heap kept (B) |"
  echo "|---|--:|--:|--:|--:|--:|--:|"
  awk -F'\t' '{
    java = $6 == "-" ? "—" : sprintf("%.0f", $6)
    kept = $7 == "-" ? "—" : $7
    printf "| %s | %s | %.0f | %.0f | %.0f | %s | %s |\n", $1, $2, $3, $4, $5, java, kept
  }' "$heap"
} >"$table"

# The library against its limit loop on every row, as a time ratio: within 1.05, the locking and
# bookkeeping around each exchange cost nothing measurable.
worst=$(awk -F'\t' '$8 != "-" && $8 > worst { worst = $8 } END { printf "%.3f", worst }' "$rows")
within=$(awk -v worst="$worst" 'BEGIN { print (worst <= 1.05 ? "yes" : "no") }')
echo "Largest ours/limit time ratio over the rows: $worst (within 1.05: $within)" >>"$table"

echo
# The machine line, read from this machine.
lscpu_field() { lscpu | sed -n "s/^$1:[[:space:]]*//p" | head -n 1; }
hypervisor=$(lscpu_field 'Hypervisor vendor')
machine="Machine: $(lscpu_field 'Model name') (CPU family $(lscpu_field 'CPU family'),"
machine+=" model $(lscpu_field 'Model')), $(nproc) CPUs${hypervisor:+, $hypervisor guest},"
machine+=" $(free -g | awk '/^Mem:/ {print $2}') GiB; kernel $(uname -r);"
machine+=" $(. /etc/os-release && echo "$PRETTY_NAME"), $(g++ --version | head -n 1),"
machine+=" Google Benchmark $(dpkg-query -W -f '${Version}' libbenchmark-dev 2>/dev/null || echo '?'),"
machine+=" $("$ZVT_BENCH_JAVA_BIN" -version 2>&1 | head -n 1 || true);"
machine+=" load average $(cut -d' ' -f1-3 /proc/loadavg);"
machine+=" measured thread and peer on CPUs ${ZVT_BENCH_CPUS:-"(the last two)"};"
machine+=" $repetitions repetitions, medians"
echo "$machine" | tee "$results/machine.txt"
echo
cat "$table"
echo
echo "(table also in $table)"
