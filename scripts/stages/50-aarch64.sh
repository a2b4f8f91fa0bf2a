#!/usr/bin/env bash
# Cross-builds the library and its C tests for AArch64 with Debian's g++-aarch64-linux-gnu, runs
# every C test under qemu-aarch64 (user-mode emulation), and checks the AArch64 library's dynamic
# symbol table against tests/exported_symbols.txt (the exported_symbols test, with the cross
# readelf). The JVM tests are not run: the host's JVM cannot load an AArch64 library.
#
#   bash scripts/stages/50-aarch64.sh      (scripts/test.sh runs it after the host suites)
set -euo pipefail
root=${ZVT_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
jobs=${ZVT_JOBS:-$(nproc)}
build=$root/build-aarch64

# Nothing to do when test.sh has run it already; needed when this stage runs on its own.
bash "$root/scripts/install_deps.sh"

echo "== build-aarch64: configure and build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-aarch64-linux-gnu.cmake" >/dev/null
# The library and the C tests' executables, read off the commands that ctest runs under the
# emulator; what only the host can run (the JVM tests and their helpers) is not built.
selection=(-L '^c$' -LE '^jvm$')
mapfile -t c_tests < <(ctest --test-dir "$build" -N -V "${selection[@]}" |
  sed -n 's|^[0-9]*: Test command: [^ ]*qemu-aarch64[^ ]* "-L" "[^"]*" "\([^"]*\)".*|\1|p' |
  xargs -r -n1 basename)
if [[ ${#c_tests[@]} -eq 0 ]]; then
  echo "no C test runs under qemu-aarch64 in $build" >&2
  exit 1
fi
cmake --build "$build" -j "$jobs" --target com_zentrovia_service "${c_tests[@]}"

# The artefacts must be AArch64 ELF files, or the emulator run below would prove nothing.
library=$build/libcom_zentrovia_service.so
machine=$(readelf --file-header "$library" | sed -n 's/^ *Machine: *//p')
if [[ "$machine" != AArch64 ]]; then
  echo "$library is built for '$machine', not AArch64" >&2
  exit 1
fi
echo "$library: $machine"

echo "== build-aarch64: C tests under qemu-aarch64"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --no-tests=error "${selection[@]}"
