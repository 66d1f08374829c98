# Request handling: the dispatcher and the message handlers, over the reply codec.
vantu_library(vantu_handler
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/handler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/handler_tcp.cpp
  DEPS vantu_codec vantu_proto vantu_block vantu_metrics vantu_throttle vantu_persist_pool vantu_common_core fmt::fmt)

vantu_test(handler_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/handler_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/handler_tcp_test.cpp
  DEPS vantu_handler vantu_storage
  TIMEOUT 300
  NO_UNITY)  # both sources define a helper call() of their own
