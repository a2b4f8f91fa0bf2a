# The event loop's fuzz target: the Java bridge's layer linked in, run in the JNI environment of
# our own (tests/support/test_jni.h), so no JVM is needed. Included by fuzz/CMakeLists.txt.

add_library(zvt_fuzz_bridge STATIC ${ZVT_ROOT}/tests/support/test_jni.cpp)
target_compile_options(zvt_fuzz_bridge PRIVATE ${ZVT_FUZZ_FLAGS} -fsanitize=fuzzer-no-link)
target_include_directories(zvt_fuzz_bridge PUBLIC ${ZVT_ROOT}/tests/support)
target_link_libraries(zvt_fuzz_bridge PUBLIC zvt_bridge_layer zvt_fuzz_c_layers zvt_jni)

add_executable(event_loop_fuzz ${CMAKE_CURRENT_LIST_DIR}/event_loop_fuzz.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/allocation_ceiling.cpp)
target_link_libraries(event_loop_fuzz PRIVATE zvt_fuzz_bridge Threads::Threads)
target_link_options(event_loop_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -Wl,--wrap=malloc)
