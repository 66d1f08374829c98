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
  UNITY_APART ${CMAKE_CURRENT_LIST_DIR}/connection.cpp ${CMAKE_CURRENT_LIST_DIR}/transfer.cpp ${CMAKE_CURRENT_LIST_DIR}/pipeline.cpp
  DEPS vantu_roce vantu_handler vantu_memory vantu_metrics vantu_throttle vantu_config vantu_proto vantu_common_core
       fmt::fmt Threads::Threads)

vantu_test(rdma_fabric_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fabric_test.cpp
  DEPS vantu_rdma)

vantu_test(rdma_handler_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/handler_test.cpp
  DEPS vantu_rdma)
