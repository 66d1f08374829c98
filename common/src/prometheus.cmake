vantu_library(vantu_common_prometheus
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/prometheus.cpp
  DEPS vantu_common_core fmt::fmt Threads::Threads)

vantu_test(common_prometheus_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/prometheus_test.cpp
  DEPS vantu_common_prometheus)
