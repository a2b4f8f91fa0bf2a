# Compares the srcs of module MODULE in the blueprint BLUEPRINT, as mini-soong reads them (the
# module's _SRCS in the Makefile it writes, which make itself prints), with the files of
# SOURCES_FILE (one a line, relative to the blueprint's folder: the library target's compiled
# sources). Fails on a file that either side lacks, on a file the blueprint lists twice, and when
# mini-soong writes no rule for the module. Run with cmake -P.
cmake_minimum_required(VERSION 3.18)
if(NOT BLUEPRINT OR NOT MODULE OR NOT SOURCES_FILE)
  message(FATAL_ERROR "usage: cmake -DBLUEPRINT=<Android.bp> -DMODULE=<name> "
                      "-DSOURCES_FILE=<file> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
find_program(MINI_SOONG mini-soong)
find_program(MAKE_PROGRAM NAMES make gmake)
if(NOT MINI_SOONG OR NOT MAKE_PROGRAM)
  message(FATAL_ERROR "mini-soong and make are needed to read ${BLUEPRINT}: "
                      "bash scripts/install_deps.sh blueprint")
endif()

# mini-soong writes the Makefile to its standard output; make reads it from its standard input
# and prints whether the module's variable is defined, then the variable's words, one a line.
get_filename_component(folder "${BLUEPRINT}" DIRECTORY)
get_filename_component(name "${BLUEPRINT}" NAME)
set(print "zvt-print-srcs:\n\t@printf '%s\\n' $(origin ${MODULE}_SRCS) $(${MODULE}_SRCS)")
execute_process(COMMAND ${MINI_SOONG} ${name}
                COMMAND ${MAKE_PROGRAM} --no-print-directory -s -f - --eval=${print} zvt-print-srcs
                WORKING_DIRECTORY "${folder}"
                OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULTS_VARIABLE statuses)
if(NOT statuses STREQUAL "0;0")
  message(FATAL_ERROR "mini-soong ${BLUEPRINT} | make failed (${statuses}):\n${errors}")
endif()
string(REPLACE "\n" ";" listed "${output}")
list(FILTER listed EXCLUDE REGEX "^$")
list(POP_FRONT listed origin)
if(NOT origin STREQUAL "file")
  message(FATAL_ERROR "mini-soong wrote no rule for ${MODULE} from ${BLUEPRINT}:\n${errors}")
endif()

file(STRINGS "${SOURCES_FILE}" compiled)

set(twice)
set(seen)
foreach(source IN LISTS listed)
  if(source IN_LIST seen)
    list(APPEND twice "${source}")
  endif()
  list(APPEND seen "${source}")
endforeach()
set(missing ${compiled})
if(listed)
  list(REMOVE_ITEM missing ${listed})
endif()
set(extra ${listed})
if(compiled)
  list(REMOVE_ITEM extra ${compiled})
endif()

set(title_missing "missing from ${name} (in the library target):")
set(title_extra "not in the library target (in ${name}):")
set(title_twice "listed more than once in ${name}:")
set(disagree FALSE)
foreach(section IN ITEMS missing extra twice)
  if(NOT "${${section}}" STREQUAL "")
    set(disagree TRUE)
    # Printed as they stand (a fatal message would be re-wrapped), one file a line.
    list(REMOVE_DUPLICATES ${section})
    string(REPLACE ";" "\n  " lines "${${section}}")
    message("${title_${section}}\n  ${lines}")
  endif()
endforeach()
if(disagree)
  message(FATAL_ERROR "${BLUEPRINT}'s ${MODULE} and the library target disagree on their sources")
endif()
list(LENGTH compiled count)
message(STATUS "${name}'s ${MODULE} builds the ${count} sources of the library target")
