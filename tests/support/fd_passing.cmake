# The descriptor-passing helper of the test and benchmark peers (plain C, no dependencies), as a
# position-independent static library that executables and the JVM peers' shared libraries link.
if(NOT TARGET zvt_fd_passing)
  add_library(zvt_fd_passing STATIC ${CMAKE_CURRENT_LIST_DIR}/fd_passing.c)
  target_include_directories(zvt_fd_passing PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_compile_options(zvt_fd_passing PRIVATE -Wall -Wextra -Werror)
  set_target_properties(zvt_fd_passing PROPERTIES POSITION_INDEPENDENT_CODE ON)
endif()
