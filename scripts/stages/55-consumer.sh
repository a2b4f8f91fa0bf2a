#!/usr/bin/env bash
# usage: bash scripts/stages/55-consumer.sh      (scripts/test.sh runs it)
#
# Consumer stage: builds the library and the tools without the tests, installs them into a
# prefix whose path holds a space, builds tests/consumer against the installed tree twice (through
# find_package and through pkg-config), runs both against the installed simulator, and compares
# their answers with what the installed zvtctl reads from the same simulator; the Wireshark
# dissector must be installed under share/ and load there.
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  # The usage is the comment above, printed without running anything else.
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
  exit 0
fi
set -euo pipefail
root=${ZVT_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
jobs=${ZVT_JOBS:-$(nproc)}
# The demo's build folder (scripts/demo.sh, 40-demo.sh and 45-trace-demo.sh build in it): the same
# configuration, the library and the tools without the tests, so what they built is reused.
build=${ZVT_DEMO_BUILD:-$root/build-demo}

bash "$root/scripts/install_deps.sh" base jvm tools

work=$(mktemp -d "${TMPDIR:-/tmp}/zvt-consumer-XXXXXX")
prefix="$work/installed tree"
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
  echo "consumer stage: $*" >&2
  exit 1
}

echo "== consumer: build and install the library and the tools"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVT_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs"
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in lib/libcom_zentrovia_service.so include/zentrovia_service/zvte.h \
            include/zentrovia_service/zvte_socket.h include/zentrovia_service/jni_util.h \
            lib/pkgconfig/zentrovia_service.pc \
            lib/cmake/zentrovia_service/zentrovia_serviceConfig.cmake \
            lib/cmake/zentrovia_service/zentrovia_serviceConfigVersion.cmake \
            bin/zvt_simulator bin/zvtctl bin/zvt_trace \
            share/zentrovia_service/wireshark/zvt.lua \
            share/zentrovia_service/wireshark/zvt_protocol.lua; do
  [[ -e "$prefix/$file" ]] || fail "not installed: $file"
done
# The installed dissector loads its tables from beside it, under a prefix whose path holds a space.
tshark -G fields -X lua_script:"$prefix/share/zentrovia_service/wireshark/zvt.lua" 2>/dev/null |
  grep -qF zvte.command || fail "tshark did not load the installed dissector"
# Only the exported API's headers, in the project's own folder: none of a layer's internal ones,
# nothing straight in the prefix's include/, which other projects share.
headers=$(cd "$prefix/include" && find . -mindepth 1 | sort | tr '\n' ' ')
[[ $headers == "./zentrovia_service ./zentrovia_service/jni_util.h ./zentrovia_service/zvte.h ./zentrovia_service/zvte_socket.h " ]] ||
  fail "installed headers: $headers"

# Every exported name is declared by the installed headers: a C++ file that takes the address of
# each one compiles with nothing but them and the JDK's jni.h (JNI_OnLoad is jni.h's own
# declaration of the entry point).
jdk_include=$(sed -n 's/^JAVA_INCLUDE_PATH:[A-Z]*=//p' "$build/CMakeCache.txt")
{
  echo '#include "zvte_socket.h"'
  echo '#include "zvte.h"'
  echo '#include "jni_util.h"'
  echo 'int main() {'
  grep -v '^#' "$root/tests/exported_symbols.txt" | sed 's/.*/    (void)\&&;/'
  echo '}'
} >"$work/declared.cpp"
c++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include/zentrovia_service" \
    -I"$jdk_include" -I"$jdk_include/linux" "$work/declared.cpp" ||
  fail "an exported name is not declared in the installed headers ($work/declared.cpp above)"
echo "every exported name is declared in the installed headers"
# jni_util.h is C++ only, and says so to a C compiler, in one line.
printf '#include "jni_util.h"\n' >"$work/jni_util_in_c.c"
if cc -fsyntax-only -I"$prefix/include/zentrovia_service" -I"$jdk_include" -I"$jdk_include/linux" \
     "$work/jni_util_in_c.c" 2>"$work/jni_util_in_c.log"; then
  fail "jni_util.h compiled as C"
fi
[[ $(grep -c ': error: ' "$work/jni_util_in_c.log") -eq 1 ]] &&
  grep -qF 'jni_util.h is C++ only (class zvt::JniUtil); from C, include zvte.h and zvte_socket.h' \
    "$work/jni_util_in_c.log" ||
  fail "jni_util.h in C gave: $(cat "$work/jni_util_in_c.log")"

echo "== consumer: build through find_package"
cmake -S "$root/tests/consumer" -B "$work/find_package" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/find_package" -j "$jobs"
# A version the package does not offer is refused.
if cmake -S "$root/tests/consumer" -B "$work/too_new" -DCMAKE_PREFIX_PATH="$prefix" \
     -DZVT_CONSUMER_VERSION=2.0 >"$work/too_new.log" 2>&1; then
  fail "find_package(zentrovia_service 2.0) accepted version 1.x"
fi
version=$(sed -n 's/^Version: //p' "$prefix/lib/pkgconfig/zentrovia_service.pc")
grep -qF "zentrovia_serviceConfig.cmake, version: $version" "$work/too_new.log" ||
  fail "find_package(zentrovia_service 2.0) failed for another reason: $(cat "$work/too_new.log")"

echo "== consumer: build through pkg-config"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
[[ $(pkg-config --modversion zentrovia_service) == "$version" ]] || fail "pkg-config --modversion"
# pkg-config escapes the space in the prefix for a shell that reads its output as words: eval.
flags=$(pkg-config --cflags --libs zentrovia_service)
eval "words=($flags)"
[[ " ${words[*]} " == *" -I$prefix/lib/pkgconfig/../../include/zentrovia_service "* &&
   " ${words[*]} " == *" -L$prefix/lib/pkgconfig/../../lib "* &&
   " ${words[*]} " == *" -lcom_zentrovia_service "* ]] ||
  fail "pkg-config's flags do not name the installed tree: $flags"
cc -Wall -Wextra -Werror "$root/tests/consumer/consumer.c" "${words[@]}" \
   -Wl,-rpath,"$prefix/lib" -o "$work/pkg_config_consumer"

echo "== consumer: run both against the installed simulator"
socket=$work/simulator.socket
"$prefix/bin/zvt_simulator" --socket "$socket" --test-result selftest=5:2 \
  >"$work/simulator.log" 2>&1 &
simulator_pid=$!
for _ in $(seq 300); do
  grep -qF "listening on $socket" "$work/simulator.log" && break
  kill -0 "$simulator_pid" 2>/dev/null || break
  sleep 0.1
done
grep -qF "listening on $socket" "$work/simulator.log" ||
  fail "the simulator did not start: $(cat "$work/simulator.log")"

# What the project's own client reads from the same daemon.
{
  "$prefix/bin/zvtctl" --socket "$socket" sensor-info |
    grep -E '^  (hardware_id|lot_id|companion_chip_hardware_id|companion_chip_lot_id): '
  "$prefix/bin/zvtctl" --socket "$socket" selftest | grep '^event ZVTE_CB_SELFTESTRESULT: '
} >"$work/expected"
grep -qx 'event ZVTE_CB_SELFTESTRESULT: qualifier 2, result 5' "$work/expected" ||
  fail "zvtctl did not read the simulator's self-test result: $(cat "$work/expected")"
[[ $(wc -l <"$work/expected") -eq 5 ]] || fail "zvtctl's answers: $(cat "$work/expected")"

for consumer in "$work/find_package/zvt_consumer" "$work/pkg_config_consumer"; do
  "$consumer" "$socket" >"$work/actual" || fail "$consumer failed"
  if ! diff -u "$work/expected" "$work/actual"; then
    fail "$consumer did not get the daemon's answers"
  fi
  echo "$(basename "$consumer"): $(tr '\n' ';' <"$work/actual")"
done
kill -TERM "$simulator_pid"
wait "$simulator_pid" || fail "the simulator did not stop cleanly"
simulator_pid=
echo "== consumer: both builds got the daemon's answers"
