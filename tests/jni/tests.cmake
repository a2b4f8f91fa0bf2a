# Unit tests of the Java bridge's pure functions, with the bridge's source compiled in (its
# functions are not exported from the library). Included by tests/CMakeLists.txt.
set(zvt_jni_root ${PROJECT_SOURCE_DIR})
add_executable(modified_utf8_test ${CMAKE_CURRENT_LIST_DIR}/modified_utf8_test.cpp
  ${zvt_jni_root}/jni/conversions.cpp)
target_link_libraries(modified_utf8_test PRIVATE gtest_main zvt_log zvt_jni zvt_internal_headers)
target_include_directories(modified_utf8_test PRIVATE ${zvt_jni_root}/include)
add_test(NAME modified_utf8_test COMMAND modified_utf8_test)
set_tests_properties(modified_utf8_test PROPERTIES TIMEOUT 60 LABELS c)

# The event channel kept in step across runs of the event loop: the bridge and the C layers linked
# in, with the test support, run in the JNI environment of our own (tests/support/test_jni.h).
include(${CMAKE_CURRENT_LIST_DIR}/../support/bridge_objects.cmake)
add_executable(event_cut_test ${CMAKE_CURRENT_LIST_DIR}/event_cut_test.cpp
  ${zvt_jni_root}/tests/support/test_support.cpp)
target_include_directories(event_cut_test PRIVATE ${zvt_jni_root}/tests/support)
target_compile_options(event_cut_test PRIVATE -Wall -Wextra -Werror)
target_link_libraries(event_cut_test PRIVATE zvt_bridge_objects zvt_socket_layer zvt_client_layer
                      zvt_bridge_layer gtest_main zvt_log zvt_jni zvt_internal_headers
                      zvt_fake_daemon zvt_test_watchdog Threads::Threads)
add_test(NAME event_cut_test COMMAND event_cut_test)
set_tests_properties(event_cut_test PROPERTIES TIMEOUT 120 LABELS c)
