# The client engine against real `vantu start` servers on loopback.
vantu_test(client_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_e2e_test.cpp
  DEPS vantu_client fmt::fmt
  LABELS e2e
  TIMEOUT 240)
add_dependencies(client_e2e_test vantu)
target_compile_definitions(client_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>")
