vantu_library(vantu_throttle
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/throttle.cpp
  DEPS vantu_metrics vantu_common_core)

vantu_test(throttle_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/throttle_test.cpp
  DEPS vantu_throttle)
