vantu_library(vantu_common_prometheus
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/prometheus.cpp
  DEPS vantu_common_core fmt::fmt Threads::Threads)
