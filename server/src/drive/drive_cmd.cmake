# The offline `vantu drive` commands: reset, verify, fsck and health of a stopped server's drives,
# and the drive opening they share with `vantu setup`.
vantu_library(vantu_drive_cmd
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/drive_cmd.cpp
  DEPS vantu_jbof_set vantu_jbof vantu_config vantu_crypto vantu_proto vantu_common_core
       nlohmann_json::nlohmann_json fmt::fmt)

# The `drive` dispatcher: the commands above and the benchmarks (server/src/drivebench/), which
# build on the commands' drive opening.
vantu_library(vantu_drive_main
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/drive_cmd_main.cpp
  DEPS vantu_drive_cmd vantu_drive_bench vantu_common_core)

# The cases share the drive images of the setup tests' fixture.
vantu_test(drive_cmd_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/drive_cmd_test.cpp
  DEPS vantu_drive_cmd vantu_setup
  TIMEOUT 180)
