# Android.bp builds the library in a platform tree and cannot be built here: its source list and
# exported include folder are checked against cmake/sources.cmake instead, every layer included.
set(ZVT_ANDROID_BP_CHECK ${CMAKE_CURRENT_LIST_DIR}/check_android_bp.cmake)
add_test(NAME android_bp_sources
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DANDROID_BP=${PROJECT_SOURCE_DIR}/Android.bp -P ${ZVT_ANDROID_BP_CHECK})

# The check itself, on a drifted blueprint and a tree whose public folder has lost one listed
# header and gained an internal one: each difference reported with the file it names.
set(drift_tree ${CMAKE_CURRENT_BINARY_DIR}/android_bp_drift)
file(REMOVE_RECURSE ${drift_tree})
file(COPY ${PROJECT_SOURCE_DIR}/cmake/sources.cmake DESTINATION ${drift_tree}/cmake)
file(COPY ${PROJECT_SOURCE_DIR}/libcom_zentrovia_service.map DESTINATION ${drift_tree})
file(COPY ${PROJECT_SOURCE_DIR}/include/zvte_socket.h ${PROJECT_SOURCE_DIR}/include/zvte.h
     DESTINATION ${drift_tree}/include)
file(COPY ${PROJECT_SOURCE_DIR}/client/zvte_internal.h DESTINATION ${drift_tree}/include)
add_test(NAME android_bp_sources_drift
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${drift_tree}
                 -DANDROID_BP=${CMAKE_CURRENT_LIST_DIR}/drift.bp -P ${ZVT_ANDROID_BP_CHECK})
set_tests_properties(android_bp_sources_drift PROPERTIES
  PASS_REGULAR_EXPRESSION "missing from Android.bp:\n(  [^\n]*\n)*  socket/byte_buffer.cpp\n(  [^\n]*\n)*not in cmake/sources.cmake:\n  client/stray.cpp\npublic header folder missing from export_include_dirs:\n  include\nexported by Android.bp, not a public header folder:\n  client\nin the public header folder, not in ZVT_PUBLIC_HEADERS:\n  include/zvte_internal.h\nin ZVT_PUBLIC_HEADERS, not in the public header folder:\n  include/jni_util.h\n")
set_tests_properties(android_bp_sources android_bp_sources_drift PROPERTIES LABELS build TIMEOUT 60)
