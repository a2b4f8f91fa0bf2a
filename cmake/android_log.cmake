# The Android log library: Debian's android-liblog on a host, the platform's liblog on a device.
if(ANDROID)
  find_library(ZVT_LOG_LIBRARY log REQUIRED)
  set(ZVT_LOG_INCLUDE_DIR "")
else()
  find_path(ZVT_LOG_INCLUDE_DIR android/log.h
            PATHS /usr/include/android NO_DEFAULT_PATH REQUIRED)
  find_library(ZVT_LOG_LIBRARY NAMES log liblog.so.0
               PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android
               NO_DEFAULT_PATH REQUIRED)
endif()
add_library(zvt_log INTERFACE)
target_link_libraries(zvt_log INTERFACE ${ZVT_LOG_LIBRARY})
if(ZVT_LOG_INCLUDE_DIR)
  # The host header carries clang-only pragmas: include it as a system header.
  target_include_directories(zvt_log SYSTEM INTERFACE ${ZVT_LOG_INCLUDE_DIR})
endif()
