# The admin port of a real `vantu start` child process, read with curl.
vantu_test(admin_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/admin_e2e_test.cpp
  DEPS vantu_admin vantu_proto vantu_common_core fmt::fmt
  LABELS e2e
  TIMEOUT 240)
add_dependencies(admin_e2e_test vantu)
target_compile_definitions(admin_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>")
