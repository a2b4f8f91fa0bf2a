#!/usr/bin/env bash
# usage: bash scripts/bundle-device.sh [ARCHIVE]
#
# Builds the library and the tools for AArch64 and packs them into one archive to push to a
# device (ARCHIVE, by default build-device/zvt-device-aarch64-VERSION.tar.gz), then prints the adb
# lines that install and run it.
#
# ZVT_DEVICE_BUILD names another AArch64 build folder to build in (default build-device): one that
# is configured already keeps its configuration (scripts/stages/52-bundle.sh uses build-aarch64,
# which the AArch64 stage built), a new one is configured without the tests.
#
# The programs are built against Debian's arm64 glibc, not the device's C library, so the bundle
# carries their loader and every library they need (lib/), and each program in bin/ is a short
# shell script that starts the real one (libexec/) through that loader. The library in lib/ is the
# one these tools link; the service's own library on the device comes from the platform build
# (Android.bp) or the NDK build.
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  # The usage is the comment above, printed without running anything else.
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
  exit 0
fi
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${ZVT_JOBS:-$(nproc)}
build=${ZVT_DEVICE_BUILD:-$root/build-device}
device_dir=/data/local/tmp/zvt

bash "$root/scripts/install_deps.sh" base jvm tools aarch64

echo "== bundle: build for AArch64"
new_build=()
[[ -f $build/CMakeCache.txt ]] || new_build=(-DZVT_BUILD_TESTS=OFF)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${new_build[@]}" \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-aarch64-linux-gnu.cmake" >/dev/null
# What the bundle holds: the library and the tools (a folder with the tests builds no more).
cmake --build "$build" -j "$jobs" --target com_zentrovia_service zvt_simulator zvtctl zvt_trace
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
archive=${1:-$build/zvt-device-aarch64-$version.tar.gz}
case $archive in /*) ;; *) archive=$PWD/$archive ;; esac

stage=$(mktemp -d "${TMPDIR:-/tmp}/zvt-bundle-XXXXXX")
trap 'rm -rf "$stage"' EXIT
tree=$stage/zvt
cmake --install "$build" --prefix "$stage/installed" >/dev/null
tools=(zvt_simulator zvtctl zvt_trace)
mkdir -p "$tree/bin" "$tree/libexec" "$tree/lib"
cp -a "$stage/installed/include" "$tree/"
# Without their debugging sections, which the device does not need.
aarch64-linux-gnu-strip --strip-debug -o "$tree/lib/libcom_zentrovia_service.so" \
  "$stage/installed/lib/libcom_zentrovia_service.so"
for tool in "${tools[@]}"; do
  aarch64-linux-gnu-strip --strip-debug -o "$tree/libexec/$tool" "$stage/installed/bin/$tool"
  cat >"$tree/bin/$tool" <<SCRIPT
#!/system/bin/sh
# Starts $tool through the bundle's own loader and libraries, found from where this script is,
# however it was started: by a path, by name from bin/ (sh $tool), through PATH or a link.
self=\$0
case \$self in */*) ;; *) self=./\$self ;; esac
while [ -L "\$self" ]; do
  link=\$(readlink "\$self")
  case \$link in /*) self=\$link ;; *) self=\${self%/*}/\$link ;; esac
done
here=\$(cd "\${self%/*}/.." && pwd -P) || exit 127
exec "\$here/lib/ld-linux-aarch64.so.1" --library-path "\$here/lib" "\$here/libexec/$tool" "\$@"
SCRIPT
  chmod 755 "$tree/bin/$tool"
done

# The loader and, transitively, every library the programs and the library need, from Debian's
# arm64 multiarch folders.
search=(/usr/lib/aarch64-linux-gnu/android /lib/aarch64-linux-gnu /usr/lib/aarch64-linux-gnu)
interpreter=$(aarch64-linux-gnu-readelf --program-headers "$tree/libexec/zvtctl" |
  sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
[[ -n $interpreter ]] || { echo "bundle: zvtctl names no program interpreter" >&2; exit 1; }
cp -L "$interpreter" "$tree/lib/"
pending=("$tree"/libexec/* "$tree/lib/libcom_zentrovia_service.so")
while [[ ${#pending[@]} -gt 0 ]]; do
  file=${pending[0]}
  pending=("${pending[@]:1}")
  for needed in $(aarch64-linux-gnu-readelf --dynamic "$file" |
                    sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    [[ -e "$tree/lib/$needed" ]] && continue
    found=
    for dir in "${search[@]}"; do
      if [[ -e "$dir/$needed" ]]; then found=$dir/$needed; break; fi
    done
    [[ -n $found ]] || { echo "bundle: $needed (needed by $(basename "$file")) not found" >&2; exit 1; }
    cp -L "$found" "$tree/lib/$needed"
    pending+=("$tree/lib/$needed")
  done
done

name=$(basename "$archive")
cat >"$tree/README.txt" <<TEXT
zentrovia_service $version for AArch64: libcom_zentrovia_service.so, zvt_simulator, zvtctl and
zvt_trace, with the arm64 glibc loader and libraries they run on (lib/). Run the programs
through bin/, which starts each with that loader; libexec/ holds the programs themselves.

  adb push $name /data/local/tmp/
  adb shell 'cd /data/local/tmp && tar -xzf $name'
  adb shell $device_dir/bin/zvtctl --version
  adb shell su 0 $device_dir/bin/zvtctl probe
  adb shell su 0 $device_dir/bin/zvtctl conform
TEXT

mkdir -p "$(dirname "$archive")"
tar -C "$stage" -czf "$archive" zvt
echo "== bundle: $archive"
sed -n '/adb /p' "$tree/README.txt"
