#!/usr/bin/env bash
# usage: bash scripts/bench.sh
#
# Runs the benchmarks of the library's hot paths and prints one table: each benchmark, the
# library's figure beside two baselines, the limit loop and the plain reader, and ours/limit in
# wall and in CPU time of the measured thread and ours/plain reader as the median over
# interleaved rounds with its interquartile range (IQR); then the tracer against a bare relay,
# the contention table and the heap figures. Not part of the test run; as root the first time (it
# installs what is missing). Builds in build-bench (RelWithDebInfo); results in
# build-bench/bench-results.
#
# The limit loop is the algorithm's limit: a hand-written loop that makes exactly the system calls
# the library's contract requires (a poll of the socket and the cancel pipe before every read and
# write) and nothing else. The plain reader is a blocking reader (and writer) that makes the
# fewest calls the items allow, without any poll: in C the same reads and writes as the limit loop,
# in the JVM a pure-Java reader on JDK SocketChannels; for the tracer rows the baseline is a bare
# relay with the same hops, and the plain column is the same traffic straight to the daemon.
#
# A row gets a verdict only where its spread allows one, judged on the 95 % confidence interval
# of its median (distribution-free, from the order statistics of its rounds): "within B" when the
# whole interval is within the bound B, "over" when it is wholly above B, otherwise
# "too noisy: rerun".
#
# CPUs: of the CPUs this script may run on (taskset), the last one runs the measured thread, the
# one before it the peer threads, the one before that the tracer and the bare relay, and the rest
# everything else of each benchmark process (the JVM's compiler and collector threads, the
# benchmark's own), so that nothing else runs on the measured thread's CPU. With fewer than four
# CPUs the roles share them. The JVM rows need /data/zvt; on a shared machine:
#   unshare -m bash -c 'mount -t tmpfs tmpfs /data && taskset -c 11-14 bash scripts/bench.sh'
#
# Environment:
#   ZVT_BENCH_REPETITIONS  rounds (repetitions) of each C and tracer benchmark (default 60; four
#                          times as many for the streamed 64 KiB and 1 MiB rows)
#   ZVT_BENCH_JVM_ROUNDS   rounds of each JVM benchmark (default 150: a JVM round measures 30 to
#                          130 ms a way, and at 30 rounds a row's interval was too wide to judge
#                          rows within 0.01 of the bound alike from run to run)
#   ZVT_BENCH_MIN_TIME     seconds of the library's own timed work per repetition (default 0.1)
#   ZVT_BENCH_CONTENTION_TIME  seconds of each way per round of the contention table (default 0.5)
#   ZVT_BENCH_CONTENTION_ROUNDS  rounds of the contention table (default 10)
#   ZVT_JOBS               build jobs (default: nproc)
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  # The usage is the comment above, printed without running anything else.
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
  exit 0
fi
if [[ $# -gt 0 ]]; then
  echo "bench.sh takes no arguments (see --help)" >&2
  exit 2
fi
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
results=$build/bench-results
jobs=${ZVT_JOBS:-$(nproc)}
repetitions=${ZVT_BENCH_REPETITIONS:-60}
jvm_rounds=${ZVT_BENCH_JVM_ROUNDS:-150}
min_time=${ZVT_BENCH_MIN_TIME:-0.1}

# The CPU of each role (see above), from the CPUs this script may run on.
mapfile -t cpus < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
count=${#cpus[@]}
reader_cpu=${cpus[count - 1]}
peer_cpu=${cpus[count > 1 ? count - 2 : 0]}
hop_cpu=${cpus[count > 2 ? count - 3 : 0]}
if ((count >= 4)); then
  rest_cpus=$(IFS=,; echo "${cpus[*]:0:count-3}")
else
  rest_cpus=$(IFS=,; echo "${cpus[*]}")
fi
all_cpus=$(IFS=,; echo "${cpus[*]}")
export ZVT_BENCH_CPUS=$reader_cpu,$peer_cpu ZVT_BENCH_HOP_CPU=$hop_cpu
# A benchmark process: its threads on the rest, until it pins the measured, peer and hop ones.
placed() { taskset -c "$rest_cpus" "$@"; }

bash "$root/scripts/install_deps.sh"

# bench/ joins the top-level build: through the top-level CMakeLists.txt once it adds the
# directory, until then through the project-include hook.
hook=(-UCMAKE_PROJECT_zentrovia_service_INCLUDE)
if ! grep -Eq '^[[:space:]]*add_subdirectory\(bench\)' "$root/CMakeLists.txt"; then
  hook=(-DCMAKE_PROJECT_zentrovia_service_INCLUDE="$root/bench/attach.cmake")
fi
echo "== configure and build ($build)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${hook[@]}" >/dev/null
targets=(zvt_c_bench zvt_trace_bench zvt_contention_bench)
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
# (medians over the rounds; "-" where there is no limit loop), target (cpuB: ours/limit in CPU
# time within B; relayB: ours/baseline in wall time within B), then the first and third
# quartiles of ours/limit, ours/limit in CPU time: median, first and third quartile, and the 95 %
# confidence interval of the median of the judged ratio (CPU time for cpuB, tracer/relay for
# relayB), then ours over the plain reader: median, first and third quartile (CPU time; for
# the tracer rows wall time, over the same traffic straight to the daemon), and that reader's
# ns per item (for the tracer rows straight to the daemon; for the others the baseline's).
row() { local IFS=$'\t'; echo "$*" >>"$rows"; }

# The streamed 64 KiB and 1 MiB rows are paced by the peer: the reader outruns the writer and
# waits in poll for most of its time, so that its CPU time carries wake-ups and partial reads
# whose number varies with the race (their rounds spread up to three times as wide as the
# pre-filled rows'). They run four times the rounds, which halves their interval.
paced_repetitions=$((4 * repetitions))
echo "== C benchmarks: $repetitions repetitions, ${min_time}s each (streamed 64 KiB and 1 MiB:" \
  "$paced_repetitions)"
c_bench=$build/bench/zvt_c_bench
c_run() {
  local filter=$1 rounds=$2 out=$3
  placed "$c_bench" --benchmark_filter="$filter" \
    --benchmark_repetitions="$rounds" --benchmark_min_time="$min_time" \
    --benchmark_out="$out.json" --benchmark_out_format=json >"$out.log" 2>&1 ||
    { cat "$out.log" >&2; exit 1; }
}
c_run '^(round_trip|test_result_events|byte_buffer/(64|4096)|byte_buffer_prefilled)/' \
  "$repetitions" "$results/c_judged"
c_run '^byte_buffer/(65536|1048576)/' "$paced_repetitions" "$results/c_paced"
jq -s '{benchmarks: (.[0].benchmarks + .[1].benchmarks)}' "$results/c_judged.json" \
  "$results/c_paced.json" >"$results/c.json"
placed "$c_bench" --benchmark_filter='_heap/' \
  --benchmark_out="$results/c_heap.json" --benchmark_out_format=json >"$results/c_heap.log" 2>&1 ||
  { cat "$results/c_heap.log" >&2; exit 1; }

# Per benchmark, over its rounds (one repetition each): the medians, and the quartiles of the
# ratios. One line: key, ours, raw, limit, vs_raw, vs_limit, its Q1 and Q3, cpu_vs_limit, its Q1
# and Q3 and the 95 % confidence interval of its median. The interval's ends are the order
# statistics of ranks floor(n/2 - 0.98 sqrt(n)) and ceil(1 + n/2 + 0.98 sqrt(n)), counted from 1
# and kept within 1 to n (the JVM harness uses the same).
quartiles='def q($p): sort as $s | ($p * (($s | length) - 1)) as $x | ($x | floor) as $i
  | ([$i + 1, ($s | length) - 1] | min) as $j | $s[$i] + ($x - $i) * ($s[$j] - $s[$i]);
  def ci($upper): sort as $s | ($s | length) as $n | (0.98 * ($n | sqrt)) as $h
  | (if $upper then (1 + $n / 2 + $h | ceil) else ($n / 2 - $h | floor) end) as $r
  | $s[([[$r, 1] | max, $n] | min) - 1];'
c_medians=$(jq -r "$quartiles"'
  [.benchmarks[] | select(.run_type == "iteration")]
  | group_by(.run_name) | .[]
  | [(.[0].run_name | sub("/manual_time$"; "")),
     ([.[].ours_ns] | q(0.5)), ([.[].raw_ns] | q(0.5)), ([.[].limit_ns] | q(0.5)),
     ([.[].vs_raw] | q(0.5)), ([.[].vs_limit] | q(0.5)),
     ([.[].vs_limit] | q(0.25)), ([.[].vs_limit] | q(0.75)),
     ([.[].cpu_vs_limit] | q(0.5)), ([.[].cpu_vs_limit] | q(0.25)),
     ([.[].cpu_vs_limit] | q(0.75)),
     ([.[].cpu_vs_limit] | ci(false)), ([.[].cpu_vs_limit] | ci(true)),
     ([.[].cpu_vs_raw] | q(0.5)), ([.[].cpu_vs_raw] | q(0.25)), ([.[].cpu_vs_raw] | q(0.75))]
  | @tsv' "$results/c.json")
c_row() {
  local key=$1 label=$2 kind=$3 size=$4 target=$5 line
  line=$(awk -F'\t' -v key="$key" '$1 == key' <<<"$c_medians")
  [[ -n "$line" ]] || { echo "no result for $key" >&2; exit 1; }
  IFS=$'\t' read -r _ ours raw limit vs_raw vs_limit q1 q3 cpu cpu_q1 cpu_q3 ci_low ci_high \
    plain plain_q1 plain_q3 <<<"$line"
  row "$label" "$kind" "$size" "$ours" "$raw" "$limit" "$vs_raw" "$vs_limit" "$target" \
    "$q1" "$q3" "$cpu" "$cpu_q1" "$cpu_q3" "$ci_low" "$ci_high" "$plain" "$plain_q1" \
    "$plain_q3" "$raw"
}
# A command exchange does work besides its system calls that the contract requires (the
# exchange lock, the reply's place), which the round trip's bound allows for (docs/performance.md,
# "Round trips on a fast host").
c_row round_trip "C: command round trip, zvte_send_selftest vs raw write/read" time 0 cpu1.03
c_row test_result_events "C: test-result events, event primitives vs raw reads" events 0 cpu1.02
c_row byte_buffer/64 "C: byte-buffer receive 64 B vs raw read" bytes 64 cpu1.02
c_row byte_buffer/4096 "C: byte-buffer receive 4 KiB vs raw read" bytes 4096 cpu1.02
c_row byte_buffer/65536 "C: byte-buffer receive 64 KiB vs raw read" bytes 65536 cpu1.02
c_row byte_buffer/1048576 "C: byte-buffer receive 1 MiB vs raw read" bytes 1048576 cpu1.02
c_row byte_buffer_prefilled/65536 "C: byte-buffer receive 64 KiB, pre-filled socket" bytes 65536 cpu1.02
c_row byte_buffer_prefilled/1048576 "C: byte-buffer receive 1 MiB, pre-filled socket" bytes 1048576 cpu1.02

echo "== tracer benchmark: $repetitions repetitions, ${min_time}s each"
placed "$build/bench/zvt_trace_bench" --benchmark_repetitions="$repetitions" \
  --benchmark_min_time="$min_time" \
  --benchmark_out="$results/trace.json" --benchmark_out_format=json >"$results/trace.log" 2>&1 ||
  { cat "$results/trace.log" >&2; exit 1; }
# The tracer's rows: the relay is the baseline (same hops, no decoding), judged at 1.05 where the
# hops have a CPU of their own. With two CPUs or one they share the daemon's, and the tracer's own
# work (about 30 % more CPU time per item than the bare relay's: docs/performance.md, "On two
# CPUs") adds to every item's time: 1.15 there.
trace_bound=1.05
((count > 2)) || trace_bound=1.15
trace_medians=$(jq -r "$quartiles"'
  [.benchmarks[] | select(.run_type == "iteration")]
  | group_by(.run_name) | .[]
  | [(.[0].run_name | sub("/manual_time$"; "")),
     ([.[].traced_ns] | q(0.5)), ([.[].relay_ns] | q(0.5)), ([.[].direct_ns] | q(0.5)),
     ([.[].vs_relay] | q(0.5)), ([.[].vs_relay] | q(0.25)), ([.[].vs_relay] | q(0.75)),
     ([.[].vs_relay] | ci(false)), ([.[].vs_relay] | ci(true)),
     ([.[].vs_direct] | q(0.5)), ([.[].vs_direct] | q(0.25)), ([.[].vs_direct] | q(0.75))]
  | @tsv' "$results/trace.json")
trace_row() {
  local key=$1 label=$2 line
  line=$(awk -F'\t' -v key="$key" '$1 == key' <<<"$trace_medians")
  [[ -n "$line" ]] || { echo "no result for $key" >&2; exit 1; }
  IFS=$'\t' read -r _ traced relay direct vs_relay q1 q3 ci_low ci_high plain plain_q1 plain_q3 \
    <<<"$line"
  row "$label" time 0 "$traced" "$relay" - "$vs_relay" - "relay$trace_bound" "$q1" "$q3" - - - \
    "$ci_low" "$ci_high" "$plain" "$plain_q1" "$plain_q3" "$direct"
}
trace_row trace_round_trip "Tracer: command round trip through zvt_trace vs a bare relay"
trace_row trace_image_event "Tracer: 64 KiB image event (command, event) through zvt_trace vs a bare relay"

contention_rounds=${ZVT_BENCH_CONTENTION_ROUNDS:-10}
echo "== contention benchmark: 1, 2, 4, 8 threads, $contention_rounds rounds"
# Its threads run wherever the scheduler puts them, on all of this script's CPUs.
taskset -c "$all_cpus" "$build/bench/zvt_contention_bench" "${ZVT_BENCH_CONTENTION_TIME:-0.5}" \
  "$contention_rounds" >"$results/contention.tsv" ||
  { echo "contention benchmark failed" >&2; exit 1; }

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
  echo "== JVM benchmarks: $jvm_rounds rounds after warm-up"
  status=0
  placed bash "$root/bench/jvm/run.sh" "$jvm_env" -Dzvt.bench.rounds="$jvm_rounds" \
    >"$results/jvm.tsv" || status=$?
  if ((status == 77)); then
    echo "JVM benchmarks skipped: they need /data/zvt (run as root)"
  elif ((status != 0)); then
    exit "$status"
  fi
  # The plain reader's figure is the JVM row's baseline. With two CPUs or one, the streamed
  # test-result events are judged at 1.03: the peer that writes them shares its CPU with the
  # JVM's threads, and what the reads then cost in the kernel differs between the ways by more
  # than the library's own work (docs/performance.md, "On two CPUs").
  sed -n 's/^row\t//p' "$results/jvm.tsv" |
    awk -F'\t' -v OFS='\t' -v shared=$((count <= 2)) '
      shared && $1 ~ /^JVM: test-result events/ { $9 = "cpu1.03" }
      { print $0, $5 }' >>"$rows"
  sed -n 's/^heap\t//p' "$results/jvm.tsv" >>"$heap"
else
  echo "JVM benchmarks not built: no JDK"
fi

# shellcheck disable=SC1090
ZVT_BENCH_JAVA_BIN=$([[ -f "$jvm_env" ]] && source "$jvm_env" && echo "$ZVT_BENCH_JAVA" || true)
ZVT_BENCH_JAVA_BIN=${ZVT_BENCH_JAVA_BIN:-java}
table=$results/table.md
{
  echo "| Benchmark | Unit | Ours | Limit loop (the algorithm's limit) | Plain reader |" \
    "Ours/limit, wall: median [IQR] | Ours/limit, CPU: median [IQR] |" \
    "Ours/plain reader: median [IQR] | Target | Judged: 95 % CI of the median | Verdict |"
  echo "|---|---|--:|--:|--:|--:|--:|--:|---|--:|---|"
  awk -F'\t' '
    function figure(ns) {
      if (kind == "time") return sprintf("%.2f", ns / 1000)
      if (kind == "events") return sprintf("%.0f", 1e9 / ns)
      return sprintf("%.0f", size * 1e9 / ns / 1048576)
    }
    function spread(median, q1, q3) {
      return median == "-" ? "—" : sprintf("%.3f [%.3f–%.3f]", median, q1, q3)
    }
    # A verdict only where the confidence interval of the median allows one.
    function verdict(low, high, bound) {
      if (high <= bound) return "within " bound
      if (low > bound) return "over"
      return "too noisy: rerun"
    }
    {
      kind = $2; size = $3
      unit = kind == "time" ? "µs per item" : (kind == "events" ? "events/s" : "MiB/s")
      plain = spread($17, $18, $19)
      if ($9 ~ /^cpu/) {
        bound = substr($9, 4) + 0
        target = "ours/limit in CPU time ≤ " bound
        limit = figure($6); reader = figure($20)
        wall = spread($8, $10, $11); cpu = spread($12, $13, $14); plain = plain " (CPU)"
        judged = verdict($15, $16, bound)
      } else if ($9 ~ /^relay/) {
        bound = substr($9, 6) + 0
        target = "tracer/relay ≤ " bound " (wall)"
        limit = figure($5) " (bare relay)"; reader = figure($20) " (straight to the daemon)"
        wall = spread($7, $10, $11) " (tracer/relay)"; cpu = "—"; plain = plain " (wall)"
        judged = verdict($15, $16, bound)
      }
      interval = sprintf("%.3f–%.3f", $15, $16)
      printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", \
        $1, unit, figure($4), limit, reader, wall, cpu, plain, target, interval, judged
    }' "$rows"
  echo
  echo "Ratios are time ratios (lower is better) over $repetitions interleaved rounds (streamed" \
    "64 KiB and 1 MiB: $paced_repetitions; JVM rows: $jvm_rounds). The limit loop makes the" \
    "system calls the library's contract requires (a poll of the socket and the cancel pipe" \
    "before every read and write), the plain reader the fewest blocking calls without a poll (C:" \
    "the same reads and writes; JVM: a pure-Java reader with 64 KiB reads); the tracer rows are" \
    "judged against a bare relay with the same hops."
  echo
  # Contention: medians over the rounds per way and thread count; the bounded-waiting lock is
  # adopted only if its throughput stays within 0.95 of the plain mutex's at every thread count.
  echo "| Threads | Way | Round trips/s: median [IQR] | p50 µs | p99 µs | p999 µs |" \
    "Fewest–most per thread | Jain index |"
  echo "|--:|---|--:|--:|--:|--:|--:|--:|"
  sort -t$'\t' -k3,3n -k2,2 "$results/contention.tsv" | awk -F'\t' '
    function q(list, p,    n, a, i, j, v, x, lo, hi) {
      n = split(list, a, " ")
      for (i = 2; i <= n; ++i) {
        v = a[i] + 0
        for (j = i - 1; j >= 1 && a[j] + 0 > v; --j) a[j + 1] = a[j]
        a[j + 1] = v
      }
      x = 1 + p * (n - 1); lo = int(x); hi = lo < n ? lo + 1 : n
      return a[lo] + (x - lo) * (a[hi] - a[lo])
    }
    {
      key = $3 "\t" $2
      if (!(key in seen)) { seen[key] = 1; order[++keys] = key }
      rate[key] = rate[key] " " $5; p50[key] = p50[key] " " $6; p99[key] = p99[key] " " $7
      p999[key] = p999[key] " " $8; few[key] = few[key] " " $9; most[key] = most[key] " " $10
      jain[key] = jain[key] " " $11
      per_round[$3 "\t" $4 "\t" $2] = $5
      rounds[$3] = rounds[$3] > $4 + 1 ? rounds[$3] : $4 + 1
    }
    END {
      for (k = 1; k <= keys; ++k) {
        split(order[k], part, "\t")
        printf "| %s | %s | %.0f [%.0f–%.0f] | %.0f | %.0f | %.0f | %.0f–%.0f | %.2f |\n", \
          part[1], part[2], q(rate[order[k]], 0.5), q(rate[order[k]], 0.25), \
          q(rate[order[k]], 0.75), q(p50[order[k]], 0.5), q(p99[order[k]], 0.5), \
          q(p999[order[k]], 0.5), q(few[order[k]], 0.5), q(most[order[k]], 0.5), \
          q(jain[order[k]], 0.5)
      }
      # Judged like the rows: the bounded lock is adopted only where its throughput is clearly
      # within 0.95 of the plain mutex (first quartile at or above) at every contended count.
      clear = 1; below = ""; line = ""
      for (t = 1; t <= 8; t *= 2) {
        if (!(t in rounds)) continue
        list = ""
        for (r = 0; r < rounds[t]; ++r)
          list = list " " per_round[t "\t" r "\tlimit_bounded"] / per_round[t "\t" r "\tlimit_mutex"]
        median = q(list, 0.5); q1 = q(list, 0.25); q3 = q(list, 0.75)
        line = line sprintf(" %d threads %.2f [%.2f–%.2f];", t, median, q1, q3)
        if (t > 1 && q1 < 0.95) clear = 0
        if (t > 1 && q3 < 0.95) below = below " " t
      }
      print ""
      print "Bounded-waiting lock over plain mutex, throughput in the same round, median [IQR]:" line
      if (clear) print "Decision: the bounded-waiting lock keeps throughput within 0.95: adopt it."
      else if (below != "") print "Decision: the plain lock stays: the bounded-waiting lock" \
        " costs more than 5 % throughput (third quartile below 0.95) at" below " threads."
      else print "Decision: the plain lock stays: the spread does not show the bounded-waiting" \
        " lock within 0.95 (too noisy: rerun)."
    }'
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

# One line of verdicts, for comparing runs.
awk -F'\t' '{
    bound = substr($9, $9 ~ /^cpu/ ? 4 : 6) + 0
    printf "%s: %s\n", $1, $16 <= bound ? "within " bound : ($15 > bound ? "over" : "too noisy: rerun")
  }' "$rows" >"$results/verdicts.txt"

echo
# The machine line, read from this machine.
lscpu_field() { lscpu | sed -n "s/^$1:[[:space:]]*//p" | head -n 1; }
hypervisor=$(lscpu_field 'Hypervisor vendor')
machine="Machine: $(lscpu_field 'Model name') (CPU family $(lscpu_field 'CPU family'),"
machine+=" model $(lscpu_field 'Model')), $(getconf _NPROCESSORS_ONLN) CPUs${hypervisor:+, $hypervisor guest},"
machine+=" $(free -g | awk '/^Mem:/ {print $2}') GiB; kernel $(uname -r);"
machine+=" $(. /etc/os-release && echo "$PRETTY_NAME"), $(g++ --version | head -n 1),"
machine+=" Google Benchmark $(dpkg-query -W -f '${Version}' libbenchmark-dev 2>/dev/null || echo '?'),"
machine+=" $("$ZVT_BENCH_JAVA_BIN" -version 2>&1 | head -n 1 || true);"
machine+=" load average $(cut -d' ' -f1-3 /proc/loadavg);"
machine+=" run on CPUs $(taskset -pc $$ 2>/dev/null | sed 's/.*: //' || echo '?'),"
machine+=" measured thread on CPU $reader_cpu, peers on $peer_cpu, tracer and relay on $hop_cpu,"
machine+=" the rest on $rest_cpus; $repetitions interleaved rounds (streamed 64 KiB and 1 MiB:"
machine+=" $paced_repetitions; JVM: $jvm_rounds), medians with IQR,"
machine+=" verdicts on the 95 % confidence interval of the median"
echo "$machine" | tee "$results/machine.txt"
echo
cat "$table"
echo
echo "(table also in $table)"
