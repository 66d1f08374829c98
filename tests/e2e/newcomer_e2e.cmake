# The first-hour mistakes (wrong key, misspelt level or key, busy admin port, coloured logs, and
# the messages of vantu-kv, the bench and the drive commands) against real `vantu start` servers on
# loopback, and the README's commands run as written.
vantu_test(newcomer_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/newcomer_e2e_test.cpp
  DEPS vantu_client fmt::fmt
  LABELS e2e
  TIMEOUT 300)
# Every deliverable the README's commands use, so that they run as written in this tree.
add_dependencies(newcomer_e2e_test vantu vantu-kv vantu-preload vantu_nixl)
target_compile_definitions(newcomer_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>" VANTU_KV_BIN="$<TARGET_FILE:vantu-kv>"
  PRELOAD_LIB="$<TARGET_FILE:vantu-preload>" NIXL_LIB="$<TARGET_FILE:vantu_nixl>"
  VANTU_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VANTU_BINARY_DIR="${CMAKE_BINARY_DIR}" VANTU_CMAKE="${CMAKE_COMMAND}")
