# The router's KV index against a plain hash map, and a subscriber fed over loopback.
vantu_benchmark(router_kv_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/router_kv_bench.cpp
  DEPS vantu_router)
