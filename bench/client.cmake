vantu_benchmark(client_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_bench.cpp
  DEPS vantu_client vantu_test_local_server GTest::gtest)
