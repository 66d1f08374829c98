# Uploads end with their writer: abandoned, stalled and failing writers against real `vantu start`
# children over the software RDMA provider (direct mode on loop devices, skipped without root).
set(_upload_lease_fake_lib ${CMAKE_BINARY_DIR}/tests/fakes/verbs/lib)
add_executable(upload_lease_e2e_test ${CMAKE_CURRENT_LIST_DIR}/upload_lease_e2e_test.cpp)
target_link_libraries(upload_lease_e2e_test PRIVATE vantu_flags vantu_client vantu_fake_verbs_env vantu_proto
  nlohmann_json::nlohmann_json fmt::fmt GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
target_compile_definitions(upload_lease_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>")
add_dependencies(upload_lease_e2e_test vantu vantu_fake_ibverbs vantu_fake_mlx5 fake_verbs_broker)
vantu_discover_tests(upload_lease_e2e_test
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 240 LABELS "e2e"
    # memory in slots of 256 MiB (scripts/test.sh): the server's pinned pool of 1 GiB, its store of
    # up to 1 GiB and the clients' buffers
    RESOURCE_GROUPS "mem:9"
    ENVIRONMENT "LD_LIBRARY_PATH=${_upload_lease_fake_lib}"
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
