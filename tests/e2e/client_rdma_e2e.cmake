# The client engine over RDMA against real `vantu start` children over the software provider.
# The provider's libraries are found by name through LD_LIBRARY_PATH.
set(_client_rdma_fake_lib ${CMAKE_BINARY_DIR}/tests/fakes/verbs/lib)
add_executable(client_rdma_e2e_test ${CMAKE_CURRENT_LIST_DIR}/client_rdma_e2e_test.cpp)
target_link_libraries(client_rdma_e2e_test PRIVATE vantu_flags vantu_client vantu_fake_verbs_env vantu_proto
  nlohmann_json::nlohmann_json GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
target_compile_definitions(client_rdma_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>"
  PRELOAD_LIB="$<TARGET_FILE:vantu-preload>")
add_dependencies(client_rdma_e2e_test vantu vantu-preload vantu_fake_ibverbs vantu_fake_mlx5 fake_verbs_broker)
if(VANTU_SANITIZE)
  # The sanitized preload library needs the sanitizer runtime ahead of it in the host program.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE _client_rdma_asan_rt OUTPUT_STRIP_TRAILING_WHITESPACE)
  target_compile_definitions(client_rdma_e2e_test PRIVATE PRELOAD_ASAN_RUNTIME="${_client_rdma_asan_rt}")
endif()
vantu_discover_tests(client_rdma_e2e_test
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300 LABELS "e2e"
    # memory in slots of 256 MiB (scripts/test.sh): a case's peak, its servers' pinned pools included
    RESOURCE_GROUPS "mem:19"
    ENVIRONMENT "LD_LIBRARY_PATH=${_client_rdma_fake_lib}"
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
