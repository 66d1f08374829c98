# `vantu admin` against real `vantu start` children on loopback, on pipes and pseudo-terminals.
vantu_test(admin_cli_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/admin_cli_e2e_test.cpp
  DEPS vantu_admin_cli fmt::fmt
  LABELS e2e
  TIMEOUT 240)
add_dependencies(admin_cli_e2e_test vantu)
target_compile_definitions(admin_cli_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>")
