# The server's RDMA data path: a real `vantu start` child over the software provider and scripted
# RDMA peers. The provider's libraries are found by name through LD_LIBRARY_PATH.
set(_rdma_server_fake_lib ${CMAKE_BINARY_DIR}/tests/fakes/verbs/lib)
add_executable(rdma_server_e2e_test ${CMAKE_CURRENT_LIST_DIR}/rdma_server_e2e_test.cpp)
target_link_libraries(rdma_server_e2e_test PRIVATE vantu_flags vantu_start vantu_rdma vantu_fake_verbs_env
  vantu_fake_scripted_peer vantu_proto nlohmann_json::nlohmann_json GTest::gmock GTest::gtest GTest::gtest_main
  Threads::Threads)
target_compile_definitions(rdma_server_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>"
  SCRIPTED_PEER_BIN="$<TARGET_FILE:scripted_peer>")
add_dependencies(rdma_server_e2e_test vantu scripted_peer)
vantu_discover_tests(rdma_server_e2e_test
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 180 LABELS "e2e"
    # memory in slots of 256 MiB (scripts/test.sh): a case's peak, its servers' pinned pools included
    RESOURCE_GROUPS "mem:6"
    ENVIRONMENT "LD_LIBRARY_PATH=${_rdma_server_fake_lib}"
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
