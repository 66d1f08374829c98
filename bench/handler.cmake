vantu_benchmark(tcp_server_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_server_bench.cpp
  DEPS vantu_tcp_server vantu_storage)
