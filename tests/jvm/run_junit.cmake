# Runs one JUnit 5 console launch (java @ARGS) and fails on a failed test or on any warning the
# JVM's JNI checks print. With EXPECT_WARNINGS (a ;-list of regular expressions) it instead
# passes only when the tests pass and every expected warning was printed: the check of the check.
#
# The JVM keeps its temporary files in $TMPDIR (default /tmp) like every other test, and writes
# no performance-data file (hsperfdata) there.
if(DEFINED ENV{TMPDIR} AND NOT "$ENV{TMPDIR}" STREQUAL "")
  set(tmpdir "$ENV{TMPDIR}")
else()
  set(tmpdir /tmp)
endif()
execute_process(COMMAND ${JAVA} -XX:-UsePerfData -Djava.io.tmpdir=${tmpdir} @${ARGS}
                OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
message("${output}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the JVM test run failed (exit status ${status})")
endif()

# HotSpot's -Xcheck:jni reports: "WARNING in native method: ..." (exception checks, calls with an
# exception pending, ...), "WARNING: JNI local refs: N, exceeds capacity: M", "FATAL ERROR in
# native method: ...", and "Warning: ..." for modified signal handlers.
set(jni_warning "WARNING in native method|WARNING: JNI|FATAL ERROR in native method|Warning: [^\n]*handler")
if(EXPECT_WARNINGS)
  foreach(expected IN LISTS EXPECT_WARNINGS)
    if(NOT output MATCHES "${expected}")
      message(FATAL_ERROR "expected a JNI warning matching '${expected}', saw none")
    endif()
  endforeach()
  message(STATUS "the expected JNI warnings were detected")
elseif(output MATCHES "(${jni_warning})[^\n]*")
  message(FATAL_ERROR "JNI warning: ${CMAKE_MATCH_0}")
endif()
