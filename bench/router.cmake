# Router metric updates on the request path beside the server's, with allocations counted.
vantu_benchmark(router_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/router_bench.cpp
  DEPS vantu_router vantu_metrics)
