# `vantu start`: start-up sequence, host probes, server logging, rail bring-up, storage selection.
vantu_library(vantu_start
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/probes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server_log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/start_rails.cpp
    ${CMAKE_CURRENT_LIST_DIR}/start_storage.cpp
    ${CMAKE_CURRENT_LIST_DIR}/start_admin.cpp
    ${CMAKE_CURRENT_LIST_DIR}/start.cpp
  DEPS vantu_admin vantu_tcp_server vantu_handler vantu_block vantu_memory vantu_file_store vantu_jbof_set vantu_crypto vantu_storage
       vantu_metrics vantu_throttle vantu_persist_pool vantu_config vantu_proto vantu_runtime vantu_common_core vantu_rdma
       Boost::headers fmt::fmt Threads::Threads)

vantu_test(start_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/probes_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server_log_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/start_test.cpp
  DEPS vantu_start
  UNITY_APART ${CMAKE_CURRENT_LIST_DIR}/start_test.cpp)  # it defines a TempDir, as server_log_test.cpp does
