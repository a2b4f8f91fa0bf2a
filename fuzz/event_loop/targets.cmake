# The event loop's fuzz target: the Java bridge's sources compiled in, run in a JNI environment
# of our own (test_jni.h), so no JVM is needed. Included by fuzz/CMakeLists.txt when the bridge
# is there.
if(NOT ZVT_JNI_SOURCES)
  return()
endif()
set(ZVT_JDK_HOME /usr/lib/jvm/java-17-openjdk-amd64 CACHE PATH "JDK for jni.h")
find_path(ZVT_JNI_INCLUDE_DIR jni.h PATHS ${ZVT_JDK_HOME}/include NO_DEFAULT_PATH REQUIRED)
find_path(ZVT_JNI_MD_INCLUDE_DIR jni_md.h PATHS ${ZVT_JNI_INCLUDE_DIR}/linux NO_DEFAULT_PATH
          REQUIRED)

list(TRANSFORM ZVT_JNI_SOURCES PREPEND ${ZVT_ROOT}/ OUTPUT_VARIABLE zvt_fuzz_jni_sources)
add_library(zvt_fuzz_bridge STATIC ${zvt_fuzz_jni_sources}
            ${CMAKE_CURRENT_LIST_DIR}/test_jni.cpp)
target_include_directories(zvt_fuzz_bridge SYSTEM PUBLIC
  ${ZVT_JNI_INCLUDE_DIR} ${ZVT_JNI_MD_INCLUDE_DIR})
target_include_directories(zvt_fuzz_bridge PUBLIC ${ZVT_ROOT}/jni ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zvt_fuzz_bridge PUBLIC zvt_fuzz_c_layers)

add_executable(event_loop_fuzz ${CMAKE_CURRENT_LIST_DIR}/event_loop_fuzz.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/allocation_ceiling.cpp)
target_link_libraries(event_loop_fuzz PRIVATE zvt_fuzz_bridge Threads::Threads)
target_link_options(event_loop_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -Wl,--wrap=malloc)
