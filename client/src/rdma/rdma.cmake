# The client's RDMA transport, part of the client library. It uses the verbs loader and the port
# helpers of vantu_roce, which in turn uses the client's topology readers: the two static
# libraries name each other, which CMake links as one group.
target_sources(vantu_client PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registration.cpp)
vantu_unity_apart(vantu_client ${CMAKE_CURRENT_LIST_DIR}/connection.cpp ${CMAKE_CURRENT_LIST_DIR}/registration.cpp)
target_link_libraries(vantu_client PUBLIC vantu_roce ${CMAKE_DL_LIBS})

# Over the software provider, whose libraries the code under test finds through LD_LIBRARY_PATH.
# tests/fakes is configured after this directory; its library directory is fixed by its layout.
add_executable(client_rdma_test ${CMAKE_CURRENT_LIST_DIR}/rdma_test.cpp)
target_link_libraries(client_rdma_test PRIVATE vantu_flags vantu_client vantu_fake_verbs_env vantu_proto
  nlohmann_json::nlohmann_json GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
add_dependencies(client_rdma_test vantu_fake_ibverbs vantu_fake_mlx5 fake_verbs_broker)
vantu_discover_tests(client_rdma_test
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300 LABELS "fakes"
    ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/tests/fakes/verbs/lib"
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

# The staging pool and the engine's RDMA batches against an in-process peer.
add_executable(client_engine_rdma_batch_test ${CMAKE_CURRENT_LIST_DIR}/../engine/engine_rdma_batch_test.cpp)
target_link_libraries(client_engine_rdma_batch_test PRIVATE vantu_flags vantu_client vantu_fake_verbs_env vantu_proto
  nlohmann_json::nlohmann_json GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
add_dependencies(client_engine_rdma_batch_test vantu_fake_ibverbs vantu_fake_mlx5 fake_verbs_broker)
vantu_discover_tests(client_engine_rdma_batch_test
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300 LABELS "fakes"
    ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/tests/fakes/verbs/lib"
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
