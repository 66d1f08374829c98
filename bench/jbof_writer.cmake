# The drive writers against fio on one loop device (needs root and fio).
vantu_benchmark(jbof_writer_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/jbof_writer_bench.cpp
  DEPS vantu_jbof_set nlohmann_json::nlohmann_json)
