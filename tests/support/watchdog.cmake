# The per-test watchdog (watchdog.cpp). A static initializer installs it, so its source is compiled
# into every test program that links zvt_test_watchdog (an archive member nothing refers to would
# be left out).
if(NOT TARGET zvt_test_watchdog)
  add_library(zvt_test_watchdog INTERFACE)
  target_sources(zvt_test_watchdog INTERFACE ${CMAKE_CURRENT_LIST_DIR}/watchdog.cpp)
  target_include_directories(zvt_test_watchdog INTERFACE ${CMAKE_CURRENT_LIST_DIR})
endif()
