vantu_library(vantu_client
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/engine/config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine/placement.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine/logging.cpp
    ${CMAKE_CURRENT_LIST_DIR}/observability.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tcp/connection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tcp/ops.cpp
    ${CMAKE_CURRENT_LIST_DIR}/topology.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine/engine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine/batch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine/staging.cpp
  DEPS vantu_proto vantu_common_core vantu_common_yaml vantu_common_prometheus PkgConfig::XXHASH fmt::fmt Threads::Threads)

vantu_test(client_config_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine/config_test.cpp
  DEPS vantu_client)

vantu_test(client_placement_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine/placement_test.cpp
  DEPS vantu_client PkgConfig::XXHASH)

vantu_test(client_logging_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine/logging_test.cpp
  DEPS vantu_client)

vantu_test(client_observability_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/observability_test.cpp
  DEPS vantu_client)

vantu_test(client_engine_tcp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine/engine_tcp_test.cpp
  DEPS vantu_client vantu_test_local_server
  TIMEOUT 300)

vantu_test(client_tcp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp/connection_test.cpp
  DEPS vantu_client
  TIMEOUT 300)
