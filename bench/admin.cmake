vantu_benchmark(admin_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/admin_bench.cpp
  DEPS vantu_admin)
