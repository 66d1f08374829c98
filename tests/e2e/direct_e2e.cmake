# `vantu start` in direct mode on loop devices: initialisation, restart, refusals.
vantu_test(direct_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/direct_e2e_test.cpp
  DEPS vantu_jbof vantu_common_core fmt::fmt
  LABELS e2e
  TIMEOUT 240)
add_dependencies(direct_e2e_test vantu vantu-kv)
target_compile_definitions(direct_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>" VANTU_KV_BIN="$<TARGET_FILE:vantu-kv>")
