# `vantu router`: its options on the program's parser and the hand-over to the router library.
vantu_library(vantu_router_cli
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/router_cli.cpp
  DEPS vantu_cli_parser vantu_runtime vantu_router vantu_common_yaml vantu_common_core Boost::headers fmt::fmt)

vantu_test(router_cli_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/router_cli_test.cpp
  DEPS vantu_cli vantu_router_cli)
