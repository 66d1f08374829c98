# `vantu router` as a real child process, driven with curl.
vantu_test(router_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/router_e2e_test.cpp
  DEPS vantu_common_core
  LABELS e2e
  TIMEOUT 180)
add_dependencies(router_e2e_test vantu)
target_compile_definitions(router_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>")
