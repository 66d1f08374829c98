# RDMA rails over the software provider: real `vantu start` children and the rail code in-process.
# The provider's libraries are found by name through LD_LIBRARY_PATH, as rdma-core would be.
# tests/fakes is configured after this directory; its library directory is fixed by its layout.
set(_rails_fake_lib ${CMAKE_BINARY_DIR}/tests/fakes/verbs/lib)
add_executable(rails_e2e_test ${CMAKE_CURRENT_LIST_DIR}/rails_e2e_test.cpp)
target_link_libraries(rails_e2e_test PRIVATE vantu_flags vantu_start vantu_rdma vantu_roce vantu_fake_verbs_env
  vantu_fake_verbs_api vantu_proto nlohmann_json::nlohmann_json GTest::gmock GTest::gtest GTest::gtest_main
  Threads::Threads)
target_compile_definitions(rails_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>")
add_dependencies(rails_e2e_test vantu)
vantu_discover_tests(rails_e2e_test
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 120 LABELS "e2e"
    # memory in slots of 256 MiB (scripts/test.sh): a case's peak, its servers' pinned pools included
    RESOURCE_GROUPS "mem:6"
    ENVIRONMENT "LD_LIBRARY_PATH=${_rails_fake_lib}"
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
