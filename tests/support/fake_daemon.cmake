# The fake daemon of the tests and benchmarks (fake_daemon.h: plain POSIX calls and the C++
# library only), as a position-independent static library that test programs, benchmarks, fuzz
# targets and the JVM peers' shared libraries link; it brings the descriptor-passing helper.
include(${CMAKE_CURRENT_LIST_DIR}/fd_passing.cmake)
if(NOT TARGET zvt_fake_daemon)
  find_package(Threads REQUIRED)
  add_library(zvt_fake_daemon STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_daemon.cpp)
  target_include_directories(zvt_fake_daemon PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_compile_options(zvt_fake_daemon PRIVATE -Wall -Wextra -Werror)
  target_compile_features(zvt_fake_daemon PUBLIC cxx_std_17)
  target_link_libraries(zvt_fake_daemon PUBLIC zvt_fd_passing Threads::Threads)
  set_target_properties(zvt_fake_daemon PROPERTIES POSITION_INDEPENDENT_CODE ON)
endif()
