# The drive-set crash checker: `vantu start` in direct mode on loop devices, SIGKILLed amid writes
# and started again, each key checked against a model (skipped without root).
add_executable(drive_crash_e2e_test ${CMAKE_CURRENT_LIST_DIR}/drive_crash_e2e_test.cpp)
set_target_properties(drive_crash_e2e_test PROPERTIES VANTU_TEST_CODE ON)
target_link_libraries(drive_crash_e2e_test PRIVATE vantu_flags vantu_client vantu_jbof vantu_common_core fmt::fmt
  GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
target_compile_definitions(drive_crash_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>")
add_dependencies(drive_crash_e2e_test vantu)
vantu_discover_tests(drive_crash_e2e_test
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 600 COST 100 LABELS "e2e"
    # memory in slots of 256 MiB (scripts/test.sh): the server's 1 GiB pool and the client's buffers
    RESOURCE_GROUPS "mem:6"
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
