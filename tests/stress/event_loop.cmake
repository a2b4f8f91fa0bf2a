# The event loop's cancellation stress: the Java bridge's sources compiled in (its functions are
# not exported from the library) and run in the JNI environment of our own
# (tests/support/test_jni.h), so that ThreadSanitizer sees the loop without a JVM, which cannot run
# under it.
include(${CMAKE_CURRENT_LIST_DIR}/../support/bridge_objects.cmake)

# One stress test of the bridge: its source, with the library's sources and the JNI environment
# linked in.
function(zvt_bridge_stress_test name)
  add_executable(${name} ${name}.cpp)
  target_compile_options(${name} PRIVATE -Wall -Wextra -Werror)
  target_link_libraries(${name} PRIVATE zvt_bridge_objects zvt_socket_layer zvt_client_layer
                        zvt_bridge_layer gtest_main zvt_log zvt_jni Threads::Threads
                        zvt_test_watchdog)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS stress)
endfunction()

# The loop cancelled by callbackCancel, round after round.
zvt_bridge_stress_test(event_loop_cancel_stress_test)
# releaseNative racing the loop, a command and a late callbackCancel.
zvt_bridge_stress_test(release_race_stress_test)
# Commands queued behind the exchange lock at release.
zvt_bridge_stress_test(release_queued_commands_test)
