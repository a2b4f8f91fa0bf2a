#!/usr/bin/env bash
# Runs the JVM benchmarks: run.sh [--smoke] BENCH_ENV [JAVA_OPTIONS...]
# BENCH_ENV is the bench.env that the build writes. The library connects to the fixed path
# /data/zvt/socket; as root the run gets a private /data/zvt (its own mount namespace with a
# tmpfs on /data/zvt, or on /data where only that exists), so that it cannot meet another
# program's daemon and creates nothing outside the namespace. Otherwise /data/zvt must exist
# and be writable, or the run is skipped with status 77. --smoke: a short run under
# -Xcheck:jni that fails on any JNI warning. Prints the harness's tab-separated result lines.
set -euo pipefail
smoke=0
if [[ ${1:-} == --smoke ]]; then smoke=1; shift; fi
env_file=$1; shift
# shellcheck disable=SC1090
source "$env_file"

if [[ -z ${ZVT_BENCH_NAMESPACED:-} && $(id -u) -eq 0 ]] && unshare --mount true 2>/dev/null; then
  export ZVT_BENCH_NAMESPACED=1
  again=("$0")
  ((smoke)) && again+=(--smoke)
  # Everything is made inside the namespace, on a tmpfs: on /data/zvt where it exists, else on
  # /data with zvt made in it. Where neither exists there is no mount point to use without
  # creating one on the real file system, and the run is skipped below.
  exec unshare --mount --propagation private bash -c '
    if [[ -d /data/zvt ]]; then mount -t tmpfs zvt-bench /data/zvt
    elif [[ -d /data ]]; then mount -t tmpfs zvt-bench /data && mkdir /data/zvt
    fi && exec bash "$@"' bash "${again[@]}" "$env_file" "$@"
fi
if [[ ! -d /data/zvt || ! -w /data/zvt ]]; then
  echo "skipped: the library connects to /data/zvt/socket; /data/zvt is missing or not" \
    "writable (as root the run mounts its own on /data/zvt or /data, when one exists)" >&2
  exit 77
fi

# Temporary files in $TMPDIR like the tests', and no performance-data file.
options=("-Dzvt.library=$ZVT_BENCH_LIBRARY" "-Dzvt.bench.peer=$ZVT_BENCH_PEER"
  -XX:-UsePerfData "-Djava.io.tmpdir=${TMPDIR:-/tmp}")
if ((smoke)); then
  options+=(-Xms256m -Xmx256m -Xcheck:jni
    -Dzvt.bench.rounds=1 -Dzvt.bench.warmup=1 -Dzvt.bench.scale=0.01)
else
  # A fixed, pre-touched heap: the image benchmarks make a 64 KiB array per event. The young
  # generation has a fixed size too (about 400 MiB of eden), larger than a whole round's
  # allocation, so that the collection JvmBench asks for before each round leaves none in a
  # timed part.
  options+=(-Xms1g -Xmx1g -Xmn512m -XX:+AlwaysPreTouch)
fi
output=$(mktemp)
probe=$ZVT_BENCH_HEAP_PROBE
probe_dir=
trap 'rm -f "$output"; [[ -z $probe_dir ]] || rm -rf "$probe_dir"' EXIT
# LD_PRELOAD splits its list at spaces and colons: a probe in a checkout whose path holds one is
# preloaded from a copy.
if [[ $probe == *[[:space:]:]* ]]; then
  probe_dir=$(mktemp -d)
  cp "$probe" "$probe_dir/"
  probe=$probe_dir/${probe##*/}
fi
status=0
LD_PRELOAD=$probe "$ZVT_BENCH_JAVA" "${options[@]}" "$@" \
  -cp "$ZVT_BENCH_CLASSES" com.zentrovia.bench.JvmBench >"$output" 2>&1 || status=$?
if ((status != 0)); then
  cat "$output" >&2
  exit "$status"
fi
if ((smoke)) && grep -E 'WARNING|FATAL ERROR' "$output" >&2; then
  echo "JNI warnings in the JVM benchmark run" >&2
  exit 1
fi
grep -E $'^(row|round|heap)\t' "$output"
if ((smoke)); then
  grep -q $'^row\t' "$output" && grep -q $'^heap\t' "$output"
fi
