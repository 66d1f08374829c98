# `vantu setup` and `vantu drive` as real processes on loop devices (image files where none can be
# made), and `vantu start` on the configuration that setup printed.
vantu_test(setup_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_e2e_test.cpp
  DEPS vantu_config vantu_jbof vantu_common_core fmt::fmt
  LABELS e2e
  TIMEOUT 240)
add_dependencies(setup_e2e_test vantu vantu-kv)
target_compile_definitions(setup_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>" VANTU_KV_BIN="$<TARGET_FILE:vantu-kv>")
