# Drive-set open time after a clean shutdown and after SIGKILL, against fio (needs root and fio).
vantu_benchmark(jbof_open_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/jbof_open_bench.cpp
  DEPS vantu_jbof_set fmt::fmt nlohmann_json::nlohmann_json)
