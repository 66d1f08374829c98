# `vantu router` as a child against hostile clients and upstream servers, bodies that stall across
# many connections and a hand-off store that is down.
add_executable(router_hostile_e2e_test ${CMAKE_CURRENT_LIST_DIR}/router_hostile_e2e_test.cpp)
target_link_libraries(router_hostile_e2e_test PRIVATE vantu_flags vantu_fake_vllm vantu_router nlohmann_json::nlohmann_json
  fmt::fmt GTest::gtest GTest::gtest_main Threads::Threads)
target_compile_definitions(router_hostile_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>")
add_dependencies(router_hostile_e2e_test vantu)
vantu_discover_tests(router_hostile_e2e_test
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300 COST 100 LABELS "e2e"
    # memory in slots of 256 MiB (scripts/test.sh): the router holding its whole body budget
    RESOURCE_GROUPS "mem:2"
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
