# Unit tests of the Java bridge's pure functions, with the bridge's source compiled in (its
# functions are not exported from the library). Included by tests/CMakeLists.txt.
set(zvt_jni_root ${PROJECT_SOURCE_DIR})
add_executable(modified_utf8_test ${CMAKE_CURRENT_LIST_DIR}/modified_utf8_test.cpp
  ${zvt_jni_root}/jni/conversions.cpp)
target_link_libraries(modified_utf8_test PRIVATE gtest_main zvt_log zvt_jni zvt_internal_headers)
target_include_directories(modified_utf8_test PRIVATE ${zvt_jni_root}/include)
add_test(NAME modified_utf8_test COMMAND modified_utf8_test)
set_tests_properties(modified_utf8_test PROPERTIES TIMEOUT 60 LABELS c)
