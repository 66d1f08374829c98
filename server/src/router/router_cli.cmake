# `vantu router`: its options on the program's parser and the hand-over to the router library.
vantu_library(vantu_router_cli
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/router_cli.cpp
  DEPS vantu_cli vantu_router vantu_common_yaml Boost::headers fmt::fmt)
set_property(GLOBAL APPEND PROPERTY VANTU_PROGRAM_LIBS vantu_router_cli)
# The parser's own tests build the whole command tree, the router's options included.
target_link_libraries(server_cli_test PRIVATE vantu_router_cli)

vantu_test(router_cli_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/router_cli_test.cpp
  DEPS vantu_cli vantu_router_cli)
