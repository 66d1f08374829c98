# `vantu net` as a real process over the software RDMA provider, the system's rdma-core, ethtool
# (real, in a network namespace, and a fake one on PATH) and the fake HIP runtime. Each child gets
# its environment from the test, so the program runs with no provider on LD_LIBRARY_PATH.
add_executable(net_e2e_test ${CMAKE_CURRENT_LIST_DIR}/net_e2e_test.cpp)
target_link_libraries(net_e2e_test PRIVATE vantu_flags vantu_fake_verbs_env fmt::fmt GTest::gtest GTest::gtest_main
  Threads::Threads)
target_compile_definitions(net_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>"
  VANTU_FAKE_GPU_DIR="${CMAKE_BINARY_DIR}/tests/fakes/gpu")
add_dependencies(net_e2e_test vantu)
function(_vantu_net_e2e_deps)
  add_dependencies(net_e2e_test vantu_fake_gpu_all)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _vantu_net_e2e_deps)
vantu_discover_tests(net_e2e_test
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 120 LABELS "e2e"
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
