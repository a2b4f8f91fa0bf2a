# Adds bench/ to a build of the top-level project whose CMakeLists.txt does not add it itself:
# scripts/bench.sh passes this file as CMAKE_PROJECT_zentrovia_service_INCLUDE, which CMake
# includes right after the top-level project() call. The library's targets do not exist yet at
# that point; bench/ refers to them by name only, which CMake resolves when it generates. The
# top level's compile and link options (warnings, sanitizers) come later too: a deferred call
# at the end of the top-level directory gives them to bench/'s targets.
include_guard(GLOBAL)
if(NOT DEFINED ZVT_BUILD_TESTS OR ZVT_BUILD_TESTS)
  # Tests are added here before the top level enables testing; enable it first.
  enable_testing()
endif()
set(ZVT_BENCH_ATTACHED_DIR ${CMAKE_CURRENT_LIST_DIR})
add_subdirectory(${ZVT_BENCH_ATTACHED_DIR} ${CMAKE_BINARY_DIR}/bench)

function(zvt_bench_take_top_level_options)
  get_directory_property(compile_options DIRECTORY ${CMAKE_SOURCE_DIR} COMPILE_OPTIONS)
  get_directory_property(link_options DIRECTORY ${CMAKE_SOURCE_DIR} LINK_OPTIONS)
  get_directory_property(targets DIRECTORY ${ZVT_BENCH_ATTACHED_DIR} BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    target_compile_options(${target} PRIVATE ${compile_options})
    target_link_options(${target} PRIVATE ${link_options})
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zvt_bench_take_top_level_options)
