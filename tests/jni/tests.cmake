# Unit tests of the Java bridge's pure functions, with the bridge's source compiled in (its
# functions are not exported from the library). Included by tests/CMakeLists.txt.
if(NOT ZVT_JNI_SOURCES)
  return()
endif()
set(zvt_jni_root ${PROJECT_SOURCE_DIR})
add_executable(modified_utf8_test ${CMAKE_CURRENT_LIST_DIR}/modified_utf8_test.cpp
  ${zvt_jni_root}/jni/conversions.cpp)
target_include_directories(modified_utf8_test SYSTEM PRIVATE
  ${ZVT_JNI_INCLUDE_DIR} ${ZVT_JNI_MD_INCLUDE_DIR})
target_include_directories(modified_utf8_test PRIVATE
  ${zvt_jni_root}/include ${zvt_jni_root}/jni ${zvt_jni_root}/client ${zvt_jni_root}/socket)
target_link_libraries(modified_utf8_test PRIVATE gtest_main zvt_log)
add_test(NAME modified_utf8_test COMMAND modified_utf8_test)
set_tests_properties(modified_utf8_test PROPERTIES TIMEOUT 60 LABELS c)
