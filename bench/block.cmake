vantu_benchmark(block_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/block_bench.cpp
  DEPS vantu_block vantu_memory)
