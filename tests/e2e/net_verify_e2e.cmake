# `vantu net verify` against real `vantu start` children over the software RDMA provider. Each
# child gets its environment from the test (the provider's libraries by LD_LIBRARY_PATH).
add_executable(net_verify_e2e_test ${CMAKE_CURRENT_LIST_DIR}/net_verify_e2e_test.cpp)
target_link_libraries(net_verify_e2e_test PRIVATE vantu_flags vantu_fake_verbs_env fmt::fmt GTest::gtest
  GTest::gtest_main Threads::Threads)
target_compile_definitions(net_verify_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>")
add_dependencies(net_verify_e2e_test vantu vantu_fake_ibverbs vantu_fake_mlx5 fake_verbs_broker)
vantu_discover_tests(net_verify_e2e_test
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 180 LABELS "e2e"
    # memory in slots of 256 MiB (scripts/test.sh): a case's peak, its servers' pinned pools included
    RESOURCE_GROUPS "mem:6"
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
