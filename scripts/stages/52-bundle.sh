#!/usr/bin/env bash
# Device bundle stage: makes the archive of scripts/bundle-device.sh (built in build-aarch64, as the
# AArch64 stage builds it), unpacks it, checks that every program and library in it resolves all
# its libraries inside the bundle, and runs the bundled zvtctl against the bundled simulator under
# qemu-aarch64, each started as bin/ starts it (through the bundle's loader).
#
#   bash scripts/stages/52-bundle.sh      (scripts/test.sh runs it)
set -euo pipefail
root=${ZVT_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}

work=$(mktemp -d "${TMPDIR:-/tmp}/zvt-bundle-stage-XXXXXX")
simulator_pid=
finish() {
  if [[ -n $simulator_pid ]] && kill -0 "$simulator_pid" 2>/dev/null; then
    kill -TERM "$simulator_pid"
    wait "$simulator_pid" || true
  fi
  rm -rf "$work"
}
trap finish EXIT
fail() {
  echo "bundle stage: $*" >&2
  exit 1
}

# Built in the AArch64 stage's folder, configured as that stage configures it: the library and
# the tools that stage built are packed as they are.
bash "$root/scripts/install_deps.sh" base jvm tools aarch64
aarch64_build=$root/build-aarch64
source "$root/scripts/suites.sh"
ninja_folder "$aarch64_build"
cmake -G Ninja -S "$root" -B "$aarch64_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVT_BUILD_TESTS=ON \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-aarch64-linux-gnu.cmake" >/dev/null
ZVT_DEVICE_BUILD=$aarch64_build \
  bash "$root/scripts/bundle-device.sh" "$work/zvt-device.tar.gz" >"$work/bundle.log" ||
  { cat "$work/bundle.log" >&2; fail "scripts/bundle-device.sh failed"; }
grep -qx "  adb push zvt-device.tar.gz /data/local/tmp/" "$work/bundle.log" ||
  fail "no adb push line for the archive: $(cat "$work/bundle.log")"
mkdir "$work/unpacked"
tar -C "$work/unpacked" -xzf "$work/zvt-device.tar.gz"
tree=$work/unpacked/zvt
for file in bin/zvtctl bin/zvt_simulator bin/zvt_trace libexec/zvtctl libexec/zvt_simulator \
            libexec/zvt_trace lib/libcom_zentrovia_service.so lib/ld-linux-aarch64.so.1 \
            include/zvte.h README.txt; do
  [[ -e "$tree/$file" ]] || fail "not in the bundle: $file"
done

# What bin/ does on the device: the bundle's loader with the bundle's libraries.
qemu=$(command -v qemu-aarch64 || command -v qemu-aarch64-static)
bundled() {  # program [ARG...]; run in a subshell of its own, which it replaces
  local program=$1
  shift
  exec "$qemu" "$tree/lib/ld-linux-aarch64.so.1" --library-path "$tree/lib" \
    "$tree/libexec/$program" "$@"
}
for program in "$tree"/libexec/* "$tree/lib/libcom_zentrovia_service.so"; do
  "$qemu" "$tree/lib/ld-linux-aarch64.so.1" --library-path "$tree/lib" --list "$program" \
    >"$work/list" || fail "the bundle's loader cannot load $(basename "$program")"
  outside=$(grep '=>' "$work/list" | grep -vF "=> $tree/lib/" || true)
  [[ -z $outside ]] || fail "$(basename "$program") loads from outside the bundle: $outside"
done
echo "every library from the bundle"

version=$(sed -n 's/^zentrovia_service \([^ ]*\) for AArch64.*/\1/p' "$tree/README.txt")
[[ $( (bundled zvtctl --version) ) == "zvtctl $version" ]] || fail "zvtctl --version"
socket=$work/daemon.socket
(bundled zvt_simulator --socket "$socket" --test-result selftest=3:1) >"$work/simulator.log" 2>&1 &
simulator_pid=$!
for _ in $(seq 600); do
  grep -qF "listening on $socket" "$work/simulator.log" && break
  kill -0 "$simulator_pid" 2>/dev/null || break
  sleep 0.1
done
grep -qF "listening on $socket" "$work/simulator.log" ||
  fail "the bundled simulator did not start: $(cat "$work/simulator.log")"
answer=$( (bundled zvtctl --socket "$socket" selftest) )
[[ $answer == *"event ZVTE_CB_SELFTESTRESULT: qualifier 1, result 3"* ]] ||
  fail "the bundled zvtctl got: $answer"
kill -TERM "$simulator_pid"
wait "$simulator_pid" || fail "the bundled simulator did not stop cleanly"
simulator_pid=
echo "== bundle: the bundled zvtctl got the bundled simulator's self-test result"
