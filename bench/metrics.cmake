vantu_benchmark(metrics_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_bench.cpp
  DEPS vantu_metrics)
