# `vantu setup` and the offline `vantu drive` commands: drive checks, the new drive set and its
# generated configuration; reset, verify, fsck and health of a stopped server's drives.
vantu_library(vantu_setup
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/setup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/drive_cmd.cpp
    ${CMAKE_CURRENT_LIST_DIR}/drive_cmd_main.cpp
  DEPS vantu_jbof_set vantu_jbof vantu_config vantu_crypto vantu_proto vantu_common_core
       nlohmann_json::nlohmann_json fmt::fmt)
set_property(GLOBAL APPEND PROPERTY VANTU_PROGRAM_LIBS vantu_setup)

vantu_test(setup_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/setup_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/drive_cmd_test.cpp
  DEPS vantu_setup
  TIMEOUT 180
  NO_UNITY)  # both sources define a kImage of their own

function(_vantu_setup_link_probe)
  if(TARGET cli_probe)
    target_link_libraries(cli_probe PRIVATE vantu_setup)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _vantu_setup_link_probe)
