# The event loop's fuzz target: the Java bridge's sources compiled in, run in a JNI environment
# of our own (test_jni.h), so no JVM is needed. Included by fuzz/CMakeLists.txt.

list(TRANSFORM ZVT_JNI_SOURCES PREPEND ${ZVT_ROOT}/ OUTPUT_VARIABLE zvt_fuzz_jni_sources)
add_library(zvt_fuzz_bridge STATIC ${zvt_fuzz_jni_sources}
            ${CMAKE_CURRENT_LIST_DIR}/test_jni.cpp)
target_link_libraries(zvt_fuzz_bridge PUBLIC zvt_jni)
target_include_directories(zvt_fuzz_bridge PUBLIC ${ZVT_ROOT}/jni ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zvt_fuzz_bridge PUBLIC zvt_fuzz_c_layers)

add_executable(event_loop_fuzz ${CMAKE_CURRENT_LIST_DIR}/event_loop_fuzz.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/allocation_ceiling.cpp)
target_link_libraries(event_loop_fuzz PRIVATE zvt_fuzz_bridge Threads::Threads)
target_link_options(event_loop_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -Wl,--wrap=malloc)
