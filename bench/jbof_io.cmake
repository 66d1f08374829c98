# The drive set's 1 MiB writes and reads against fio on one loop device (needs root and fio).
vantu_benchmark(jbof_io_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/jbof_io_bench.cpp
  DEPS vantu_jbof_set nlohmann_json::nlohmann_json)
