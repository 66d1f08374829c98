vantu_benchmark(jbof_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/jbof_bench.cpp
  DEPS vantu_jbof)
