# Cross-build for AArch64 Linux with Debian's g++-aarch64-linux-gnu; tests run under qemu-aarch64.
#
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
#
# Libraries come from Debian's multiarch folders (/usr/lib/aarch64-linux-gnu, for example the arm64
# liblog under .../android); the C library and libstdc++ to link against come with the compiler
# under /usr/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Programs that run during the build (javac, readelf, ...) are the host's; libraries, headers and
# packages for the target are looked for in the compiler's own folder and the multiarch folders.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Emulator for every test whose command is a target of this build (ctest, try_run).
#
# The arm64 runtime it loads is the one from Debian's multiarch (libc6:arm64, libstdc++6:arm64,
# android-liblog:arm64), found from "/": loader, C library and libstdc++ then come from one build.
# The compiler's folder /usr/aarch64-linux-gnu is not the emulator's root: its loader searches
# /lib/aarch64-linux-gnu first, which the emulator then takes from the host, and would run the
# multiarch C library under a loader of another glibc build.
set(ZVT_AARCH64_RUNTIME_ROOT / CACHE PATH "Root of the arm64 runtime that qemu-aarch64 loads (-L)")
find_program(ZVT_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(NOT ZVT_QEMU_AARCH64)
  message(FATAL_ERROR "qemu-aarch64 not found: install qemu-user (scripts/packages/aarch64.txt)")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZVT_QEMU_AARCH64} -L ${ZVT_AARCH64_RUNTIME_ROOT})
