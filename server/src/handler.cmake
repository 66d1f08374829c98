# Request handling (dispatcher, handlers, reply codec) and the TCP data server.
vantu_library(vantu_handler
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/codec.cpp
    ${CMAKE_CURRENT_LIST_DIR}/handler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/handler_tcp.cpp
  DEPS vantu_proto vantu_block vantu_metrics vantu_throttle vantu_persist_pool vantu_common_core fmt::fmt)

vantu_library(vantu_tcp_server
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp.cpp
  DEPS vantu_handler vantu_file_store vantu_cli vantu_proto Boost::headers fmt::fmt Threads::Threads)

set_property(GLOBAL APPEND PROPERTY VANTU_PROGRAM_LIBS vantu_handler vantu_tcp_server)

vantu_test(handler_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/handler_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/handler_tcp_test.cpp
  DEPS vantu_handler vantu_storage
  TIMEOUT 300
  NO_UNITY)  # both sources define a helper call() of their own

vantu_test(tcp_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_test.cpp
  DEPS vantu_tcp_server vantu_storage
  TIMEOUT 300
  # the reception budget's resident-memory bound, which only an uninstrumented build can measure
  RELEASE_CASES "TcpServer.FramesInReceptionStayWithinTheBudget")
