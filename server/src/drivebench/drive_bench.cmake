# `vantu drive bench`: the storage benchmarks, run inside the process against a drive set.
vantu_library(vantu_drive_bench
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/drive_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/drive_bench_throughput.cpp
    ${CMAKE_CURRENT_LIST_DIR}/drive_bench_latency.cpp
  UNITY_APART ${CMAKE_CURRENT_LIST_DIR}/drive_bench_latency.cpp
  DEPS vantu_drive_cmd vantu_jbof_set vantu_jbof vantu_common_core nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
set_property(GLOBAL APPEND PROPERTY VANTU_PROGRAM_LIBS vantu_drive_bench)

vantu_test(drive_bench_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/drive_bench_test.cpp
  DEPS vantu_drive_bench
  TIMEOUT 600)

# The `drive` dispatcher in vantu_drive_cmd calls the benchmarks' entry point.
function(_vantu_drive_bench_link)
  target_link_libraries(vantu_drive_cmd PUBLIC vantu_drive_bench)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _vantu_drive_bench_link)
