# The model-based concurrency checker: client threads over shared keys, every transport and upload
# shape, against a real `vantu start` child per storage mode (direct mode on loop devices, skipped
# without root), plain and encrypted. A bounded run here; VANTU_CHECKER_SECONDS makes it longer.
set(_checker_fake_lib ${CMAKE_BINARY_DIR}/tests/fakes/verbs/lib)
# The writer process the checker kills mid-put; built with the test.
add_executable(concurrency_checker_writer EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/concurrency_checker_writer.cpp)
target_link_libraries(concurrency_checker_writer PRIVATE vantu_flags vantu_client vantu_proto fmt::fmt Threads::Threads)
add_executable(concurrency_checker_test ${CMAKE_CURRENT_LIST_DIR}/concurrency_checker_test.cpp)
target_link_libraries(concurrency_checker_test PRIVATE vantu_flags vantu_client vantu_fake_verbs_env vantu_proto
  nlohmann_json::nlohmann_json fmt::fmt GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
target_compile_definitions(concurrency_checker_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>"
  CHECKER_WRITER_BIN="$<TARGET_FILE:concurrency_checker_writer>")
add_dependencies(concurrency_checker_test vantu concurrency_checker_writer vantu_fake_ibverbs vantu_fake_mlx5
  fake_verbs_broker)
vantu_discover_tests(concurrency_checker_test
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 240 LABELS "e2e"
    # memory in slots of 256 MiB (scripts/test.sh): the server's pinned pool, its store and the
    # clients' staging pools and buffers
    RESOURCE_GROUPS "mem:10"
    ENVIRONMENT "LD_LIBRARY_PATH=${_checker_fake_lib}"
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
# The sanitizer build runs the model's cases and one mode (memory, the busiest), the server and the
# clients under ASan and UBSan: about 35 s of CPU on top of the test's own compile.
if(VANTU_TESTS STREQUAL "unit")
  set_target_properties(concurrency_checker_test PROPERTIES EXCLUDE_FROM_ALL OFF)
  gtest_discover_tests(concurrency_checker_test
    TEST_FILTER "ConcurrencyModel.*:Modes/*/memory"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300
      RESOURCE_GROUPS "mem:10"
      ENVIRONMENT "LD_LIBRARY_PATH=${_checker_fake_lib}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endif()
