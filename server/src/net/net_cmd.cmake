# `vantu net`: show, verify, probe and topo.
vantu_library(vantu_net_cmd
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/net_cmd.cpp
    ${CMAKE_CURRENT_LIST_DIR}/net_cmd_probe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/net_cmd_topo.cpp
  DEPS vantu_roce vantu_client vantu_client_gpu vantu_proto vantu_common_core fmt::fmt ${CMAKE_DL_LIBS})
set_property(GLOBAL APPEND PROPERTY VANTU_PROGRAM_LIBS vantu_net_cmd)

vantu_test(server_net_cmd_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_cmd_test.cpp
  DEPS vantu_net_cmd)

# The error-output probe links the program's dispatcher, which calls into the net body.
function(_vantu_net_link_probe)
  if(TARGET cli_probe)
    target_link_libraries(cli_probe PRIVATE vantu_net_cmd)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _vantu_net_link_probe)
