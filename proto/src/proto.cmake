vantu_library(vantu_proto
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/message.cpp
    ${CMAKE_CURRENT_LIST_DIR}/auth.cpp
    ${CMAKE_CURRENT_LIST_DIR}/codec.cpp
    ${CMAKE_CURRENT_LIST_DIR}/messages.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tcp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frame_budget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/reply.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lease.cpp
  DEPS vantu_common_core OpenSSL::Crypto Boost::headers fmt::fmt)

vantu_test(proto_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/message_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/auth_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/messages_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/reply_test.cpp
  DEPS vantu_proto
  LABELS proto
  UNITY_APART ${CMAKE_CURRENT_LIST_DIR}/reply_test.cpp)  # it defines a helper key(), as messages_test.cpp does

vantu_test(proto_tcp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_test.cpp ${CMAKE_CURRENT_LIST_DIR}/frame_budget_test.cpp
  DEPS vantu_proto
  LABELS proto)

# Replaces the global operator new to measure allocations; kept in a program of its own.
vantu_test(proto_alloc_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/alloc_test.cpp
  DEPS vantu_proto
  LABELS proto)

vantu_fuzzer(fuzz_proto
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_proto.cpp
  DEPS vantu_proto)
