#!/usr/bin/env bash
# Blueprint stage: builds libcom_zentrovia_service.so from Android.bp with mini-soong, Debian's
# Blueprint reader, then runs the C suite (ctest label c) and the JVM suite (label jvm) against
# that library, and checks its exported symbols against tests/exported_symbols.txt.
#
#   bash scripts/stages/12-blueprint.sh [-h|--help]      (scripts/test.sh runs it)
#
# In build-blueprint (ZVT_ROOT the checkout, ZVT_JOBS the parallel jobs):
#   src              a link to the checkout: mini-soong names every file relative to the folder
#                    it runs in, and make writes the library into that folder, not the checkout
#   Makefile         mini-soong's, of src/Android.bp: the module's sources, include folders,
#                    flags and libraries, as the blueprint states them
#   host.mk          what mini-soong leaves out of the blueprint, read from it through
#                    mini-soong's parser (tests/android/blueprint_host.py): cpp_std, the version
#                    script, the flags mini-soong drops (-Werror), and the host's folders for the
#                    blueprint's jni_headers (the JDK's jni.h) and liblog (Debian's
#                    android-liblog: its header folder, and its private library folder as the
#                    run path)
#   libcom_zentrovia_service.so*   the library, as mini-soong names it (soname .so.0)
#   tests/           a CMake build of the tests whose library target is that file
#                    (-DZVT_PREBUILT_LIBRARY): the tests link and load it, and no library is built
# The JDK and liblog folders are those that CMake found for that build, so the blueprint's
# library and the tests use the same ones.
set -euo pipefail
usage() {
  cat <<'USAGE'
usage: bash scripts/stages/12-blueprint.sh [-h|--help]

Builds libcom_zentrovia_service.so from Android.bp with mini-soong in
build-blueprint/, checks its exported symbols, and runs the C and JVM tests
(ctest labels c and jvm) against it in build-blueprint/tests/.

  ZVT_ROOT  the checkout (default: the one holding this script)
  ZVT_JOBS  parallel jobs (default: nproc)

Exits 0 when the library builds, exports what tests/exported_symbols.txt
lists, and every test passes; 1 otherwise; 2 on a usage error.
USAGE
}
case ${1:-} in
  -h | --help) usage; exit 0 ;;
  '') ;;
  *) echo "12-blueprint: unknown argument '$1' (see --help)" >&2; exit 2 ;;
esac

root=${ZVT_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
jobs=${ZVT_JOBS:-$(nproc)}
build=$root/build-blueprint
tests=$build/tests
module=libcom_zentrovia_service
library=$build/$module.so
fail() {
  echo "12-blueprint: $*" >&2
  exit 1
}

# mini-soong and what its Makefile builds with; what the tests' build is configured with.
bash "$root/scripts/install_deps.sh" base jvm bench blueprint

echo "== blueprint: configure the tests on $library"
source "$root/scripts/suites.sh"
ninja_folder "$tests"
cmake -G Ninja -S "$root" -B "$tests" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVT_BUILD_TOOLS=OFF \
      -DZVT_PREBUILT_LIBRARY="$library" >/dev/null
cached() {  # cache variable
  sed -n "s/^$1:[A-Z]*=//p" "$tests/CMakeCache.txt"
}
jni_folders=$(cached JAVA_INCLUDE_PATH):$(cached JAVA_INCLUDE_PATH2)
log_headers=$(cached ZVT_LOG_INCLUDE_DIR)
log_runpath=$(dirname "$(cached ZVT_LOG_LIBRARY)")

echo "== blueprint: mini-soong Android.bp"
ln -sfn "$root" "$build/src"
# Debian's python3, for which mini-soong's modules are installed (another may come first on PATH).
(cd "$build" && mini-soong src/Android.bp Makefile &&
 /usr/bin/python3 "$root/tests/android/blueprint_host.py" src/Android.bp "$module" \
   --headers "jni_headers=$jni_folders" --headers "liblog=$log_headers" \
   --runpath "liblog=$log_runpath" >host.mk) ||
  fail "mini-soong could not read Android.bp"
# Always built anew: mini-soong's rule knows the sources, not the headers they include.
rm -f "$build/$module".so*
make -C "$build" --no-print-directory -B -f Makefile -f host.mk build
[[ -f $library ]] || fail "mini-soong's Makefile built no $module.so"
cmake -DLIBRARY="$library" -DEXPECTED="$root/tests/exported_symbols.txt" \
      -P "$root/tests/check_exports.cmake"

echo "== blueprint: build the C and JVM tests"
selection=(-L '^(c|jvm)$')
listed=$(ctest --test-dir "$tests" --show-only=json-v1 "${selection[@]}")
# A test program is the target named as its test (its command is unknown until it is built);
# the JVM tests need their native peer, which depends on their classes.
mapfile -t targets < <(comm -12 \
  <(jq -r '.tests[].name' <<<"$listed" | sort -u) \
  <(cmake --build "$tests" --target help | sed -n 's/^\([^/ ]*\): phony$/\1/p' | sort -u))
[[ ${#targets[@]} -gt 0 ]] || fail "no C test program in $tests"
if jq -e '[.tests[].name | select(startswith("jvm_"))] | length > 0' <<<"$listed" >/dev/null; then
  targets+=(zvt_jvm_peer)
fi
cmake --build "$tests" -j "$jobs" --target "${targets[@]}"

# The tests reach the blueprint's library, and no other one was built.
built=$(find "$tests" -name "$module.so*" -not -path '*/CMakeFiles/*')
[[ -z $built ]] || fail "the tests' build made a library of its own: $built"
jq -e --arg arg "-DLIBRARY=$library" \
  '.tests[] | select(.name == "exported_symbols") | .command | index($arg)' <<<"$listed" \
  >/dev/null || fail "exported_symbols does not check $library"
for args in "$tests"/tests/jvm/jvm_*.args; do
  [[ -e $args ]] || continue
  grep -qxF "\"-Dzvt.library=$library\"" "$args" || fail "$(basename "$args") loads another library"
done

echo "== blueprint: C and JVM tests on the blueprint's library"
ctest --test-dir "$tests" --output-on-failure -j "$jobs" --no-tests=error "${selection[@]}"
