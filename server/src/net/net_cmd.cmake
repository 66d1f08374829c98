# `vantu net`: show, verify, probe and topo.
vantu_library(vantu_net_cmd
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/net_cmd.cpp
    ${CMAKE_CURRENT_LIST_DIR}/net_cmd_probe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/net_cmd_topo.cpp
  DEPS vantu_roce vantu_client vantu_client_gpu vantu_proto vantu_common_core fmt::fmt ${CMAKE_DL_LIBS})

vantu_test(server_net_cmd_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_cmd_test.cpp
  DEPS vantu_net_cmd)
