# The Android log library: the NDK's liblog when building for Android, Debian's android-liblog
# elsewhere: the host's, or the target architecture's from Debian's multiarch when cross-building
# (/usr/lib/aarch64-linux-gnu/android for AArch64, package android-liblog:arm64). The header is
# the same for every architecture: the host's android-liblog-dev.
if(ANDROID)
  # The NDK sysroot holds liblog.so for the chosen API level and android/log.h on the default
  # include path.
  find_library(ZVT_LOG_LIBRARY log REQUIRED)
  set(ZVT_LOG_INCLUDE_DIR "")
else()
  if(NOT CMAKE_LIBRARY_ARCHITECTURE)
    message(FATAL_ERROR "The target's multiarch name is unknown: set CMAKE_LIBRARY_ARCHITECTURE "
                        "(cmake/toolchain-aarch64-linux-gnu.cmake does) to find its liblog.")
  endif()
  # Absolute multiarch folders: not re-rooted into a toolchain's sysroot.
  find_path(ZVT_LOG_INCLUDE_DIR android/log.h
            PATHS /usr/include/android NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_library(ZVT_LOG_LIBRARY NAMES log liblog.so.0
               PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android
               NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT ZVT_LOG_INCLUDE_DIR OR NOT ZVT_LOG_LIBRARY)
    message(FATAL_ERROR "liblog for ${CMAKE_LIBRARY_ARCHITECTURE} not found under "
                        "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android, or no android/log.h: install "
                        "Debian's android-liblog for that architecture and android-liblog-dev "
                        "(scripts/install_deps.sh).")
  endif()
endif()
# The folder an installed program or library finds liblog in at run time: Debian's private
# folder on a Linux host or target (empty for Android, where liblog is a system library).
set(ZVT_LOG_RUNPATH "")
if(NOT ANDROID)
  get_filename_component(ZVT_LOG_RUNPATH "${ZVT_LOG_LIBRARY}" DIRECTORY)
endif()
add_library(zvt_log INTERFACE)
target_link_libraries(zvt_log INTERFACE ${ZVT_LOG_LIBRARY})
if(ZVT_LOG_INCLUDE_DIR)
  # The host header carries clang-only pragmas: include it as a system header.
  target_include_directories(zvt_log SYSTEM INTERFACE ${ZVT_LOG_INCLUDE_DIR})
endif()
