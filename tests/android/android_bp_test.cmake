# Android.bp builds the library in a platform tree and cannot be built here: its source list is
# checked against cmake/sources.cmake instead, every layer included.
set(ZVT_ANDROID_BP_CHECK ${CMAKE_CURRENT_LIST_DIR}/check_android_bp.cmake)
add_test(NAME android_bp_sources
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DANDROID_BP=${PROJECT_SOURCE_DIR}/Android.bp -P ${ZVT_ANDROID_BP_CHECK})
# The check itself: a drifted blueprint must be reported with the file it lacks and the stray one.
add_test(NAME android_bp_sources_drift
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DANDROID_BP=${CMAKE_CURRENT_LIST_DIR}/drift.bp -P ${ZVT_ANDROID_BP_CHECK})
set_tests_properties(android_bp_sources_drift PROPERTIES
  PASS_REGULAR_EXPRESSION "missing from Android.bp:\n(  [^\n]*\n)*  socket/byte_buffer.cpp\n(  [^\n]*\n)*not in cmake/sources.cmake:\n  client/stray.cpp\n")
set_tests_properties(android_bp_sources android_bp_sources_drift PROPERTIES LABELS build)
