# `vantu bench --tcp` against real `vantu start` servers on loopback.
vantu_test(bench_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_e2e_test.cpp
  DEPS fmt::fmt
  LABELS e2e
  TIMEOUT 300)
add_dependencies(bench_e2e_test vantu)
target_compile_definitions(bench_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>")
