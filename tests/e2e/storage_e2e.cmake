# The server's data path (block manager, memory/file stores, encryption, TCP handlers) end to end:
# the client engine against real `vantu start` children in each storage mode (direct mode on
# loop devices, skipped without root).
vantu_test(storage_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/storage_e2e_test.cpp
  DEPS vantu_client vantu_jbof vantu_common_core fmt::fmt
  LABELS e2e
  TIMEOUT 240)
add_dependencies(storage_e2e_test vantu)
target_compile_definitions(storage_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>")
