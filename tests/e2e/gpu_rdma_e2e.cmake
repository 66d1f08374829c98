# GPU buffers through the client engine over RDMA against a real `vantu start` child: the software
# verbs provider and the fake GPU runtimes by LD_LIBRARY_PATH, one runtime per test process.
set(_gpu_e2e_verbs ${CMAKE_BINARY_DIR}/tests/fakes/verbs/lib)
set(_gpu_e2e_gpu ${CMAKE_BINARY_DIR}/tests/fakes/gpu/lib)
add_executable(gpu_rdma_e2e_test ${CMAKE_CURRENT_LIST_DIR}/gpu_rdma_e2e_test.cpp)
target_link_libraries(gpu_rdma_e2e_test PRIVATE vantu_flags vantu_client vantu_fake_verbs_env vantu_proto
  fmt::fmt GTest::gtest GTest::gtest_main Threads::Threads)
target_compile_definitions(gpu_rdma_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>")
add_dependencies(gpu_rdma_e2e_test vantu vantu_fake_ibverbs vantu_fake_mlx5 fake_verbs_broker)
function(_vantu_gpu_rdma_e2e_deps)
  add_dependencies(gpu_rdma_e2e_test vantu_fake_gpu_all)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _vantu_gpu_rdma_e2e_deps)
vantu_discover_tests(gpu_rdma_e2e_test
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300 LABELS "e2e"
    # memory in slots of 256 MiB (scripts/test.sh): a case's peak, its servers' pinned pools included
    RESOURCE_GROUPS "mem:8"
    ENVIRONMENT "LD_LIBRARY_PATH=${_gpu_e2e_verbs}:${_gpu_e2e_gpu}"
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
