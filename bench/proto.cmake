vantu_benchmark(proto_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/proto_bench.cpp
  DEPS vantu_proto)
