# Android.bp's srcs, as mini-soong reads them, against the library target's own sources: what
# the target compiles, read off its SOURCES property (and those of the object libraries it takes
# objects from), so that a file added straight to add_library() counts as much as one of
# cmake/sources.cmake. Included by tests/CMakeLists.txt, after the library is defined.
# scripts/stages/12-blueprint.sh builds the blueprint itself, and tests that library in a build
# of its own, whose library is not built from sources (ZVT_PREBUILT_LIBRARY): nothing to compare.
if(ZVT_PREBUILT_LIBRARY)
  return()
endif()
set(zvt_blueprint ${PROJECT_SOURCE_DIR}/Android.bp)
set(zvt_blueprint_module ${CMAKE_SHARED_LIBRARY_PREFIX}com_zentrovia_service)
set(zvt_blueprint_check ${CMAKE_CURRENT_LIST_DIR}/blueprint_sources.cmake)

# The files TARGET compiles, relative to the blueprint's folder, appended to OUTPUT: its own
# sources of a compiled language (no headers, no version script), and those of the object
# libraries in its sources ($<TARGET_OBJECTS:...>) or among its link libraries.
function(zvt_compiled_sources target output)
  get_target_property(sources ${target} SOURCES)
  get_target_property(folder ${target} SOURCE_DIR)
  get_target_property(links ${target} LINK_LIBRARIES)
  set(compiled ${${output}})
  set(extensions ${CMAKE_C_SOURCE_FILE_EXTENSIONS} ${CMAKE_CXX_SOURCE_FILE_EXTENSIONS})
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<TARGET_OBJECTS:([^>]+)>$")
      zvt_compiled_sources(${CMAKE_MATCH_1} compiled)
      continue()
    endif()
    string(GENEX_STRIP "${source}" plain)
    if(NOT plain STREQUAL source)
      message(FATAL_ERROR "${target}'s source ${source}: a generator expression that the "
                          "blueprint check cannot compare with ${zvt_blueprint}")
    endif()
    get_filename_component(extension "${source}" LAST_EXT)
    string(REGEX REPLACE "^\\." "" extension "${extension}")
    if(NOT extension IN_LIST extensions)
      continue()
    endif()
    get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${folder}")
    file(RELATIVE_PATH source "${PROJECT_SOURCE_DIR}" "${source}")
    list(APPEND compiled "${source}")
  endforeach()
  foreach(link IN LISTS links)
    if(TARGET ${link})
      get_target_property(type ${link} TYPE)
      if(type STREQUAL "OBJECT_LIBRARY")
        zvt_compiled_sources(${link} compiled)
      endif()
    endif()
  endforeach()
  set(${output} ${compiled} PARENT_SCOPE)
endfunction()

set(zvt_library_sources)
zvt_compiled_sources(com_zentrovia_service zvt_library_sources)
# A layer reached through several links counts once.
list(REMOVE_DUPLICATES zvt_library_sources)
set(zvt_sources_file ${CMAKE_CURRENT_BINARY_DIR}/android_bp/library_sources.txt)
string(JOIN "\n" zvt_lines ${zvt_library_sources})
file(CONFIGURE OUTPUT ${zvt_sources_file} CONTENT "${zvt_lines}\n")
add_test(NAME android_bp_sources
         COMMAND ${CMAKE_COMMAND} -DBLUEPRINT=${zvt_blueprint} -DMODULE=${zvt_blueprint_module}
                 -DSOURCES_FILE=${zvt_sources_file} -P ${zvt_blueprint_check})

# The check itself, on the same blueprint against the target's sources less its first one and with
# a file it does not have: it must name both, each on the side that lacks it.
list(GET zvt_library_sources 0 zvt_dropped)
get_filename_component(zvt_stray_folder "${zvt_dropped}" DIRECTORY)
set(zvt_stray ${zvt_stray_folder}/not_in_android_bp.cpp)
set(zvt_drifted ${zvt_library_sources})
list(REMOVE_AT zvt_drifted 0)
list(APPEND zvt_drifted ${zvt_stray})
set(zvt_drifted_file ${CMAKE_CURRENT_BINARY_DIR}/android_bp/drifted_sources.txt)
string(JOIN "\n" zvt_lines ${zvt_drifted})
file(CONFIGURE OUTPUT ${zvt_drifted_file} CONTENT "${zvt_lines}\n")
add_test(NAME android_bp_sources_drift
         COMMAND ${CMAKE_COMMAND} -DBLUEPRINT=${zvt_blueprint} -DMODULE=${zvt_blueprint_module}
                 -DSOURCES_FILE=${zvt_drifted_file} -P ${zvt_blueprint_check})
string(REPLACE "." "\\." zvt_dropped_pattern "${zvt_dropped}")
string(REPLACE "." "\\." zvt_stray_pattern "${zvt_stray}")
set_tests_properties(android_bp_sources_drift PROPERTIES
  PASS_REGULAR_EXPRESSION "missing from Android\\.bp \\(in the library target\\):\n  ${zvt_stray_pattern}\nnot in the library target \\(in Android\\.bp\\):\n  ${zvt_dropped_pattern}\n")
set_tests_properties(android_bp_sources android_bp_sources_drift PROPERTIES LABELS build)
set_tests_properties(android_bp_sources android_bp_sources_drift PROPERTIES TIMEOUT 60)
