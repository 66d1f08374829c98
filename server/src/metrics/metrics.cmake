vantu_library(vantu_metrics
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics.cpp
  DEPS vantu_common_prometheus vantu_storage)
