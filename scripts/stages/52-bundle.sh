#!/usr/bin/env bash
# usage: bash scripts/stages/52-bundle.sh      (scripts/test.sh runs it)
#
# Device bundle stage: makes the archive of scripts/bundle-device.sh (built in build-aarch64, as the
# AArch64 stage builds it), unpacks it, checks that every program and library in it resolves all
# its libraries inside the bundle, starts the bundled zvtctl through bin/ in every way a user may
# (by path, by name from bin/, through links), and runs it against the bundled simulator under
# qemu-aarch64, both started through their bin/ scripts (and so through the bundle's loader).
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  # The usage is the comment above, printed without running anything else.
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
  exit 0
fi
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
(cd "$root" &&
 cmake -S . -B build-aarch64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake) \
  >/dev/null
# The command of docs/building.md as written, from the checkout, in that folder.
(cd "$root" && ZVT_DEVICE_BUILD=build-aarch64 bash scripts/bundle-device.sh) >"$work/bundle.log" ||
  { cat "$work/bundle.log" >&2; fail "scripts/bundle-device.sh failed"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$aarch64_build/CMakeCache.txt")
archive=zvt-device-aarch64-$version.tar.gz
grep -qx "== bundle: $aarch64_build/$archive" "$work/bundle.log" &&
  grep -qx "  adb push $archive /data/local/tmp/" "$work/bundle.log" ||
  fail "no archive $archive, or no adb push line for it: $(cat "$work/bundle.log")"
mkdir "$work/unpacked"
tar -C "$work/unpacked" -xzf "$aarch64_build/$archive"
tree=$work/unpacked/zvt
for file in bin/zvtctl bin/zvt_simulator bin/zvt_trace libexec/zvtctl libexec/zvt_simulator \
            libexec/zvt_trace lib/libcom_zentrovia_service.so lib/ld-linux-aarch64.so.1 \
            include/zentrovia_service/zvte.h README.txt; do
  [[ -e "$tree/$file" ]] || fail "not in the bundle: $file"
done

qemu=$(command -v qemu-aarch64 || command -v qemu-aarch64-static)
for program in "$tree"/libexec/* "$tree/lib/libcom_zentrovia_service.so"; do
  "$qemu" "$tree/lib/ld-linux-aarch64.so.1" --library-path "$tree/lib" --list "$program" \
    >"$work/list" || fail "the bundle's loader cannot load $(basename "$program")"
  outside=$(grep '=>' "$work/list" | grep -vF "=> $tree/lib/" || true)
  [[ -z $outside ]] || fail "$(basename "$program") loads from outside the bundle: $outside"
done
echo "every library from the bundle"

# The programs run through bin/ as on the device, each script as it is, with the host's sh. The
# host cannot execute the AArch64 loader itself: in a copy of the tree whose only difference is
# that lib/ld-linux-aarch64.so.1 hands the bundle's loader to the emulator, bin/ resolves every
# path as it does on the device.
run=$work/run/zvt
mkdir -p "$work/run"
cp -a "$tree" "$run"
cat >"$run/lib/ld-linux-aarch64.so.1" <<LOADER
#!/bin/sh
exec "$qemu" "$tree/lib/ld-linux-aarch64.so.1" "\$@"
LOADER
mkdir "$work/links"
ln -s "$run/bin/zvtctl" "$work/links/absolute"
ln -s ../run/zvt/bin/zvtctl "$work/links/relative"
[[ $(sed -n 's/^zentrovia_service \([^ ]*\) for AArch64.*/\1/p' "$tree/README.txt") == "$version" ]] ||
  fail "the bundle's README.txt does not give version $version"
# Each way to start it, from a folder of its own: "folder<TAB>command".
ways=("$run/bin"$'\t'"sh zvtctl" "$run/bin"$'\t'"sh ./zvtctl" "$run"$'\t'"sh bin/zvtctl"
      "/"$'\t'"sh $run/bin/zvtctl" "$work/links"$'\t'"sh relative" "/"$'\t'"sh $work/links/absolute"
      "$work"$'\t'"sh links/relative" "$run/libexec"$'\t'"sh ../bin/zvtctl")
for way in "${ways[@]}"; do
  folder=${way%%$'\t'*}
  command=${way#*$'\t'}
  answer=$(cd "$folder" && $command --version 2>&1) ||
    fail "in $folder, $command --version failed: $answer"
  [[ $answer == "zvtctl $version" ]] || fail "in $folder, $command --version printed: $answer"
done
echo "bin/zvtctl runs however it is started (${#ways[@]} ways)"

socket=$work/daemon.socket
(cd "$run/bin" && exec sh zvt_simulator --socket "$socket" --test-result selftest=3:1) \
  >"$work/simulator.log" 2>&1 &
simulator_pid=$!
for _ in $(seq 600); do
  grep -qF "listening on $socket" "$work/simulator.log" && break
  kill -0 "$simulator_pid" 2>/dev/null || break
  sleep 0.1
done
grep -qF "listening on $socket" "$work/simulator.log" ||
  fail "the bundled simulator did not start: $(cat "$work/simulator.log")"
answer=$(cd "$run/bin" && sh zvtctl --socket "$socket" selftest)
[[ $answer == *"event ZVTE_CB_SELFTESTRESULT: qualifier 1, result 3"* ]] ||
  fail "the bundled zvtctl got: $answer"
kill -TERM "$simulator_pid"
wait "$simulator_pid" || fail "the bundled simulator did not stop cleanly"
simulator_pid=
echo "== bundle: the bundled zvtctl got the bundled simulator's self-test result"
