# The server's RDMA rails: device contexts, completion queues, the per-rail RDMA server with its DC
# initiators and target, and the fabric the request handlers see. Verbs come from the run-time
# loader; nothing here links rdma-core.
vantu_library(vantu_rdma
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/context.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fabric.cpp
    ${CMAKE_CURRENT_LIST_DIR}/connection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transfer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pipeline.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rail_paths.cpp
    ${CMAKE_CURRENT_LIST_DIR}/write_keys.cpp
  UNITY_APART ${CMAKE_CURRENT_LIST_DIR}/connection.cpp ${CMAKE_CURRENT_LIST_DIR}/transfer.cpp ${CMAKE_CURRENT_LIST_DIR}/pipeline.cpp
  DEPS vantu_roce vantu_handler vantu_memory vantu_metrics vantu_throttle vantu_config vantu_proto vantu_common_core
       fmt::fmt Threads::Threads)

vantu_test(rdma_fabric_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fabric_test.cpp
  DEPS vantu_rdma)

vantu_test(rdma_handler_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/handler_test.cpp
  DEPS vantu_rdma)

# Upload write keys over the software provider, whose libraries the code under test finds through
# LD_LIBRARY_PATH (tests/fakes is configured after this directory; its library directory is fixed).
add_executable(rdma_write_keys_test ${CMAKE_CURRENT_LIST_DIR}/write_keys_test.cpp)
target_link_libraries(rdma_write_keys_test PRIVATE vantu_flags vantu_rdma vantu_fake_verbs_env vantu_fake_verbs_api
  nlohmann_json::nlohmann_json GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
add_dependencies(rdma_write_keys_test vantu_fake_ibverbs vantu_fake_mlx5 fake_verbs_broker)
vantu_discover_tests(rdma_write_keys_test
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 120 LABELS "fakes"
    ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/tests/fakes/verbs/lib"
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
