vantu_library(vantu_metrics
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics.cpp
  DEPS vantu_common_prometheus vantu_storage)

vantu_test(metrics_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_test.cpp
  DEPS vantu_metrics vantu_storage)
