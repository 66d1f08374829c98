# `vantu bench` over RDMA against real `vantu start` children over the software provider. The
# provider's libraries are found by name through LD_LIBRARY_PATH.
set(_bench_rdma_fake_lib ${CMAKE_BINARY_DIR}/tests/fakes/verbs/lib)
add_executable(bench_rdma_e2e_test ${CMAKE_CURRENT_LIST_DIR}/bench_rdma_e2e_test.cpp)
target_link_libraries(bench_rdma_e2e_test PRIVATE vantu_flags vantu_client vantu_proto vantu_fake_verbs_env
  nlohmann_json::nlohmann_json fmt::fmt GTest::gtest GTest::gtest_main Threads::Threads)
target_compile_definitions(bench_rdma_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>"
  VANTU_FAKE_GPU_DIR="${CMAKE_BINARY_DIR}/tests/fakes/gpu")
add_dependencies(bench_rdma_e2e_test vantu vantu_fake_ibverbs vantu_fake_mlx5 fake_verbs_broker vantu_fake_cuda
  vantu_fake_cudart12)
vantu_discover_tests(bench_rdma_e2e_test
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 600 LABELS "e2e"
    # memory in slots of 256 MiB (scripts/test.sh): a case's peak, its servers' pinned pools included
    RESOURCE_GROUPS "mem:17"
    ENVIRONMENT "LD_LIBRARY_PATH=${_bench_rdma_fake_lib}"
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
