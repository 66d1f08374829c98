# The TCP data server: sessions, reception budget and replies over the request handlers.
vantu_library(vantu_tcp_server
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp.cpp
  DEPS vantu_handler vantu_file_store vantu_runtime vantu_proto Boost::headers fmt::fmt Threads::Threads)

vantu_test(tcp_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_test.cpp
  DEPS vantu_tcp_server vantu_storage
  TIMEOUT 300
  # the reception budget's resident-memory bound, which only an uninstrumented build can measure
  RELEASE_CASES "TcpServer.FramesInReceptionStayWithinTheBudget")
