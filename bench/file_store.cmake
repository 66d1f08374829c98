vantu_benchmark(file_store_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_store_bench.cpp
  DEPS vantu_file_store)
