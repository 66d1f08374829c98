# `vantu drive bench` as a real process on test files in /tmp (ext4) and on loop devices.
vantu_test(drive_bench_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/drive_bench_e2e_test.cpp
  DEPS vantu_common_core nlohmann_json::nlohmann_json fmt::fmt
  LABELS e2e
  TIMEOUT 600)
add_dependencies(drive_bench_e2e_test vantu)
target_compile_definitions(drive_bench_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>")
