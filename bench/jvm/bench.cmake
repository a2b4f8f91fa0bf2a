# The JVM benchmarks: the Java harness (compiled with the host classes from java/), and the
# native peer that plays every far end and the limit loops. Included by bench/CMakeLists.txt.
# Sanitizer builds cannot load the library into a JVM; they go without.
if(ZVT_SANITIZE OR ANDROID)
  return()
endif()

# The JDK of cmake/jdk.cmake.
set(ZVT_BENCH_JAVAC ${ZVT_JAVAC})
set(ZVT_BENCH_JAVA ${ZVT_JAVA})
if(NOT ZVT_BENCH_JAVAC OR NOT ZVT_BENCH_JAVA)
  message(STATUS "JVM benchmarks: no java and javac in ${ZVT_JDK_HOME}/bin")
  return()
endif()

add_library(zvt_bench_peer SHARED
  ${CMAKE_CURRENT_LIST_DIR}/peer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../placement.cpp)
target_include_directories(zvt_bench_peer PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(zvt_bench_peer PRIVATE zvt_jni)
# The library's headers only, for the protocol's constants and the endpoint layout; the peer
# does not link the library under test.
target_include_directories(zvt_bench_peer PRIVATE ${PROJECT_SOURCE_DIR}/include)
# The fake daemon of tests/support (bench/CMakeLists.txt includes it).
target_link_libraries(zvt_bench_peer PRIVATE zvt_heap_probe Threads::Threads zvt_fake_daemon)
# The limit loop makes the same log calls as the event loop.
target_link_libraries(zvt_bench_peer PRIVATE zvt_log)
target_compile_features(zvt_bench_peer PRIVATE cxx_std_17)

set(ZVT_JVM_BENCH_CLASSES ${CMAKE_CURRENT_BINARY_DIR}/jvm/classes)
file(GLOB_RECURSE jvm_bench_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/java/*.java ${CMAKE_CURRENT_LIST_DIR}/src/*.java)
add_custom_command(OUTPUT ${ZVT_JVM_BENCH_CLASSES}.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ZVT_JVM_BENCH_CLASSES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZVT_JVM_BENCH_CLASSES}
  COMMAND ${ZVT_BENCH_JAVAC} -J-XX:-UsePerfData -encoding UTF-8 --release 17 -Xlint:all -Werror
          -d ${ZVT_JVM_BENCH_CLASSES} ${jvm_bench_sources}
  COMMAND ${CMAKE_COMMAND} -E touch ${ZVT_JVM_BENCH_CLASSES}.stamp
  DEPENDS ${jvm_bench_sources}
  COMMENT "javac JVM benchmarks"
  VERBATIM)
add_custom_target(zvt_jvm_bench ALL DEPENDS ${ZVT_JVM_BENCH_CLASSES}.stamp)
add_dependencies(zvt_jvm_bench zvt_bench_peer zvt_heap_probe com_zentrovia_service)

# bench/jvm/run.sh finds everything through this file (sourced: each path quoted).
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/jvm/bench.env CONTENT
"ZVT_BENCH_JAVA=\"${ZVT_BENCH_JAVA}\"
ZVT_BENCH_CLASSES=\"${ZVT_JVM_BENCH_CLASSES}\"
ZVT_BENCH_LIBRARY=\"$<TARGET_FILE:com_zentrovia_service>\"
ZVT_BENCH_PEER=\"$<TARGET_FILE:zvt_bench_peer>\"
ZVT_BENCH_HEAP_PROBE=\"$<TARGET_FILE:zvt_heap_probe>\"
")

# A short run under -Xcheck:jni that fails on any JNI warning; skipped (77) where the daemon's
# fixed socket directory cannot be had.
add_test(NAME jvm_bench_smoke
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run.sh --smoke ${CMAKE_CURRENT_BINARY_DIR}/jvm/bench.env)
set_tests_properties(jvm_bench_smoke PROPERTIES LABELS bench TIMEOUT 300 SKIP_RETURN_CODE 77
                     RESOURCE_LOCK zvt_data_socket)
