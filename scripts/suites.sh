# usage: source scripts/suites.sh   (from a script that has set root; run on its own, with or
#        without --help, it prints this and does nothing else)
#
# The two host suites' build folders and how scripts/test.sh configures them, and the generator of
# the folders that build named targets (ninja_folder). Sourced by scripts/test.sh,
# scripts/flake-hunt.sh and the stages that build in those folders (25-soak and 30-valgrind in the
# g++ build; 20-tsan, 50-aarch64 and 52-bundle in theirs), so that each configures a folder
# exactly as the others do and builds only what is not built yet. Needs $root, the checkout.
#
# The g++ build also registers the soak tests (label soak); its suite leaves them to 25-soak.sh.
# The sanitizer build names uid 65534 as the daemon's, so that daemon_trust_test sees a build
# that trusts a further uid.
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  awk '!/^#/ { exit } { sub(/^# ?/, ""); print }' "$0"
  exit 0
fi
suite_gcc_dir=build-gcc
suite_gcc_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
                   -DZVT_SOAK_TESTS=ON)
suite_gcc_ctest=(-LE '^soak$')
suite_gcc_env=""

suite_asan_dir=build-clang-asan
suite_asan_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang
                    -DCMAKE_CXX_COMPILER=clang++ -DZVT_SANITIZE=ON -DZVT_TRUSTED_DAEMON_UID=65534)
suite_asan_ctest=()
suite_asan_env="ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1"
suite_asan_env+=" UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"

# A build folder that builds a list of named targets is a Ninja folder: Ninja builds them in
# parallel, where a Makefile build makes one named target after another (the suites' folders are
# Ninja folders too, so that the stages that build named targets in them do so in parallel). A
# folder made with another generator is removed, to be configured anew.
ninja_folder() {  # build folder
  if [[ -f $1/CMakeCache.txt ]] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$1/CMakeCache.txt"; then
    rm -rf "$1"
  fi
}

# Configures a suite's folder (gcc or asan) with Ninja; when it is configured so already, CMake
# only checks it.
suite_configure() {
  local -n dir=suite_$1_dir options=suite_$1_options
  ninja_folder "$root/$dir"
  cmake -G Ninja -S "$root" -B "$root/$dir" "${options[@]}" >/dev/null
}
