# The per-test watchdog (watchdog.cpp). A static initializer installs it, so its object file is
# linked into every test program that links zvt_test_watchdog (an archive member nothing refers to
# would be left out). It is compiled once per build folder, as an object library.
if(NOT TARGET zvt_test_watchdog)
  add_library(zvt_test_watchdog_object OBJECT ${CMAKE_CURRENT_LIST_DIR}/watchdog.cpp)
  target_compile_options(zvt_test_watchdog_object PRIVATE -Wall -Wextra -Werror)
  target_link_libraries(zvt_test_watchdog_object PRIVATE gtest)
  add_library(zvt_test_watchdog INTERFACE)
  target_sources(zvt_test_watchdog INTERFACE $<TARGET_OBJECTS:zvt_test_watchdog_object>)
  target_include_directories(zvt_test_watchdog INTERFACE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(zvt_test_watchdog INTERFACE zvt_test_watchdog_object)
endif()
