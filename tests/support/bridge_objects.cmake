# The library's C layers and the Java bridge for test programs that call the bridge's internal
# functions (they are not exported from the library), with the JNI environment of the event loop's
# fuzz target (fuzz/event_loop/test_jni.h) in place of a JVM. Compiled once per build folder, as an
# object library, and linked into event_cut_test and the bridge's stress tests.
if(NOT TARGET zvt_bridge_objects)
  get_filename_component(zvt_bridge_root ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
  set(zvt_bridge_sources ${ZVT_SOCKET_SOURCES} ${ZVT_CLIENT_SOURCES} ${ZVT_JNI_SOURCES})
  list(TRANSFORM zvt_bridge_sources REPLACE "^${zvt_bridge_root}/" "")
  list(TRANSFORM zvt_bridge_sources PREPEND ${zvt_bridge_root}/)
  add_library(zvt_bridge_objects OBJECT ${zvt_bridge_sources}
    ${zvt_bridge_root}/fuzz/event_loop/test_jni.cpp ${zvt_bridge_root}/fuzz/fuzz_support.cpp)
  target_include_directories(zvt_bridge_objects PUBLIC
    ${zvt_bridge_root}/include ${zvt_bridge_root}/socket ${zvt_bridge_root}/client
    ${zvt_bridge_root}/jni ${zvt_bridge_root}/fuzz ${zvt_bridge_root}/fuzz/event_loop)
  target_compile_options(zvt_bridge_objects PRIVATE -Wall -Wextra -Werror)
  target_link_libraries(zvt_bridge_objects PUBLIC zvt_log zvt_jni Threads::Threads)
endif()
