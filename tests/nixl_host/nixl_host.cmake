# The transfer-host stand-in: a program that loads libvantu_nixl and drives every operation, and
# the end-to-end tests of the plugin against real `vantu start` servers. Neither links the plugin:
# both load it as a host does.
# Built only along with the tests and benchmarks that start it (each names it as a dependency).
add_executable(vantu_nixl_host EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/host_main.cpp)
target_link_libraries(vantu_nixl_host PRIVATE vantu_flags ${CMAKE_DL_LIBS})
add_dependencies(vantu_nixl_host vantu_nixl)

vantu_test(nixl_host_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nixl_host_e2e_test.cpp
  DEPS vantu_client fmt::fmt ${CMAKE_DL_LIBS}
  LABELS e2e
  TIMEOUT 300)
add_dependencies(nixl_host_e2e_test vantu vantu_nixl vantu_nixl_host)
find_program(VANTU_NM nm REQUIRED)
target_compile_definitions(nixl_host_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>"
  NIXL_LIB="$<TARGET_FILE:vantu_nixl>" NIXL_HOST_BIN="$<TARGET_FILE:vantu_nixl_host>" NM_BIN="${VANTU_NM}")

# The plugin over RDMA: servers with rails over the software verbs provider, GPU buffers of the
# fake CUDA runtime; both reach the process (and the plugin's own client copy) by LD_LIBRARY_PATH.
set(_nixl_rdma_verbs ${CMAKE_BINARY_DIR}/tests/fakes/verbs/lib)
set(_nixl_rdma_gpu ${CMAKE_BINARY_DIR}/tests/fakes/gpu/lib)
add_executable(nixl_host_rdma_e2e_test ${CMAKE_CURRENT_LIST_DIR}/nixl_host_rdma_e2e_test.cpp)
target_link_libraries(nixl_host_rdma_e2e_test PRIVATE vantu_flags vantu_client vantu_fake_verbs_env fmt::fmt
  GTest::gtest GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS})
target_compile_definitions(nixl_host_rdma_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>"
  NIXL_LIB="$<TARGET_FILE:vantu_nixl>" NIXL_HOST_BIN="$<TARGET_FILE:vantu_nixl_host>")
add_dependencies(nixl_host_rdma_e2e_test vantu vantu_nixl vantu_nixl_host vantu_fake_ibverbs vantu_fake_mlx5 fake_verbs_broker)
function(_vantu_nixl_rdma_e2e_deps)
  add_dependencies(nixl_host_rdma_e2e_test vantu_fake_gpu_all)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _vantu_nixl_rdma_e2e_deps)
vantu_discover_tests(nixl_host_rdma_e2e_test
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300 LABELS "e2e"
    # memory in slots of 256 MiB (scripts/test.sh): a case's peak, its servers' pinned pools included
    RESOURCE_GROUPS "mem:18"
    ENVIRONMENT "LD_LIBRARY_PATH=${_nixl_rdma_verbs}:${_nixl_rdma_gpu}"
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
