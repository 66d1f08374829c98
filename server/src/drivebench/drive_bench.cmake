# `vantu drive bench`: the storage benchmarks, run inside the process against a drive set.
vantu_library(vantu_drive_bench
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/drive_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/drive_bench_throughput.cpp
    ${CMAKE_CURRENT_LIST_DIR}/drive_bench_latency.cpp
  UNITY_APART ${CMAKE_CURRENT_LIST_DIR}/drive_bench_latency.cpp
  DEPS vantu_drive_cmd vantu_jbof_set vantu_jbof vantu_common_core nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)

vantu_test(drive_bench_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/drive_bench_test.cpp
  DEPS vantu_drive_bench
  TIMEOUT 600)
