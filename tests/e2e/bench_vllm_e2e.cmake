# `vantu bench --vllm` as a real process with no server: the profile list, geometry errors and
# the refusals that come before any connection.
vantu_test(bench_vllm_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_vllm_e2e_test.cpp
  DEPS vantu_common_core fmt::fmt
  LABELS e2e
  TIMEOUT 120)
add_dependencies(bench_vllm_e2e_test vantu)
target_compile_definitions(bench_vllm_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>")
