# The drive-set crash checker: `vantu start` in direct mode on loop devices, SIGKILLed amid writes
# and started again, each key checked against a model (skipped without root).
vantu_test(drive_crash_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/drive_crash_e2e_test.cpp
  DEPS vantu_client vantu_jbof vantu_common_core fmt::fmt
  LABELS e2e
  TIMEOUT 600)
add_dependencies(drive_crash_e2e_test vantu)
target_compile_definitions(drive_crash_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>")
