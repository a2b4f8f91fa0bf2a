#!/usr/bin/env bash
# usage: bash scripts/stages/10-library-alone.sh      (scripts/test.sh runs it)
#
# Library-alone stage: configures and builds the library with neither the tests nor the tools,
# with libpng, Google Benchmark and the JSON parser hidden from CMake and no GoogleTest source
# folder, so that only a compiler, liblog and a JDK's jni.h are used; checks its exported symbols
# and that the JDK is the one JAVA_HOME names, or without it the Debian JDK whose javac is on PATH.
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  # The usage is the comment above, printed without running anything else.
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
  exit 0
fi
set -euo pipefail
root=${ZVT_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
jobs=${ZVT_JOBS:-$(nproc)}
build=$root/build-library-alone

bash "$root/scripts/install_deps.sh" base jvm

work=$(mktemp -d "${TMPDIR:-/tmp}/zvt-library-alone-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "library-alone stage: $*" >&2
  exit 1
}
cached() {  # build folder, cache variable
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}
# With the packages the tests and tools use disabled: a lookup of any of them would be used.
alone=(-DZVT_BUILD_TESTS=OFF -DZVT_BUILD_TOOLS=OFF
       -DCMAKE_DISABLE_FIND_PACKAGE_PNG=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
       -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
       -DZVT_GTEST_SOURCE_DIR="$work/no-googletest")

echo "== library alone: configure and build"
rm -rf "$build"
env -u JAVA_HOME cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${alone[@]}" \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; fail "configure failed"; }
# CMake names each of those variables as unused: nothing looked for these packages.
for variable in CMAKE_DISABLE_FIND_PACKAGE_PNG CMAKE_DISABLE_FIND_PACKAGE_benchmark \
                CMAKE_DISABLE_FIND_PACKAGE_nlohmann_json CMAKE_DISABLE_FIND_PACKAGE_GTest \
                ZVT_GTEST_SOURCE_DIR; do
  grep -qx "    $variable" "$work/configure.log" ||
    fail "the library-alone configure used $variable: $(cat "$work/configure.log")"
done
cmake --build "$build" -j "$jobs"
# Nothing but the library (and its objects) was built.
built=$(cd "$build" && find . -type f \( -name '*.so' -o -name '*.a' -o -perm -u+x \) \
          -not -path './CMakeFiles/*' | sort | tr '\n' ' ')
[[ $built == "./libcom_zentrovia_service.so " ]] || fail "built more than the library: $built"
cmake -DLIBRARY="$build/libcom_zentrovia_service.so" \
      -DEXPECTED="$root/tests/exported_symbols.txt" -P "$root/tests/check_exports.cmake"

# Without JAVA_HOME: the JDK of the javac on PATH, the Debian default.
javac_jdk=$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")
[[ $(cached "$build" JAVA_INCLUDE_PATH) == "$javac_jdk/include" ]] ||
  fail "without JAVA_HOME the JDK is $(cached "$build" JAVA_INCLUDE_PATH), not $javac_jdk"
echo "without JAVA_HOME: $javac_jdk"

# JAVA_HOME names another JDK: a copy of this one's headers in a folder of its own.
other="$work/other jdk"
mkdir -p "$other/include/linux"
cp "$javac_jdk/include/jni.h" "$other/include/"
cp "$javac_jdk/include/linux/jni_md.h" "$other/include/linux/"
JAVA_HOME=$other cmake -S "$root" -B "$work/java_home" -DZVT_BUILD_TESTS=OFF -DZVT_BUILD_TOOLS=OFF \
  >/dev/null
[[ $(cached "$work/java_home" JAVA_INCLUDE_PATH) == "$other/include" ]] ||
  fail "JAVA_HOME=$other gave $(cached "$work/java_home" JAVA_INCLUDE_PATH)"
cmake --build "$work/java_home" -j "$jobs" >/dev/null
echo "with JAVA_HOME: $other"

# That configure gave no build type: it builds RelWithDebInfo, optimised and with debugging
# information (the README's install recipe gives none either).
[[ $(cached "$work/java_home" CMAKE_BUILD_TYPE) == RelWithDebInfo ]] ||
  fail "without a build type the build type is '$(cached "$work/java_home" CMAKE_BUILD_TYPE)'"
grep -Eq '^CXX_FLAGS = .*-O2 -g( |$)' "$work/java_home/CMakeFiles/com_zentrovia_service.dir/flags.make" ||
  fail "without a build type the library is compiled with: $(grep '^CXX_FLAGS' \
         "$work/java_home/CMakeFiles/com_zentrovia_service.dir/flags.make")"
readelf --section-headers "$work/java_home/libcom_zentrovia_service.so" | grep -q '\.debug_info' ||
  fail "without a build type the library has no debugging information"
echo "without a build type: RelWithDebInfo"

# A JAVA_HOME without a JDK: one message that names it and the package to install, and none of
# the JNI module's own.
JAVA_HOME="$work/no jdk" cmake -S "$root" -B "$work/no_jdk" -DZVT_BUILD_TESTS=OFF \
  -DZVT_BUILD_TOOLS=OFF >"$work/no_jdk.log" 2>&1 && fail "a JAVA_HOME without a JDK configured"
message=$(sed -n '/^CMake Error/,/^Call Stack/p' "$work/no_jdk.log" | sed '1d;$d' | tr -s ' \n' ' ')
[[ $message == " No JDK found: JAVA_HOME=$work/no jdk (from the environment) holds no JDK's include/jni.h. Set JAVA_HOME to a JDK's folder, or unset it and install Debian's openjdk-17-jdk-headless (bash scripts/install_deps.sh jvm). " ]] ||
  fail "a JAVA_HOME without a JDK gave: $(cat "$work/no_jdk.log")"
[[ $(grep -c 'CMake Error' "$work/no_jdk.log") -eq 1 ]] && ! grep -q 'Could NOT find' "$work/no_jdk.log" ||
  fail "a JAVA_HOME without a JDK gave more than one message: $(cat "$work/no_jdk.log")"
echo "with JAVA_HOME=$work/no jdk: $message"

# Warnings are errors by default (as CI builds) and can be switched off.
[[ $(cached "$build" ZVT_WERROR) == ON ]] || fail "ZVT_WERROR is not on by default"
cmake -S "$root" -B "$work/java_home" -DZVT_WERROR=OFF >/dev/null
if grep -rq -- '-Werror' "$work/java_home/CMakeFiles/com_zentrovia_service.dir/flags.make"; then
  fail "-DZVT_WERROR=OFF still compiles with -Werror"
fi
grep -q -- '-Werror' "$build/CMakeFiles/com_zentrovia_service.dir/flags.make" ||
  fail "the default build compiles without -Werror"
echo "== library alone: built with a compiler, liblog and jni.h only"
