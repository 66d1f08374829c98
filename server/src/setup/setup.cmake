# `vantu setup`: drive checks, the new drive set and its generated configuration.
vantu_library(vantu_setup
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup.cpp
  DEPS vantu_drive_cmd vantu_jbof_set vantu_jbof vantu_config vantu_crypto vantu_common_core
       nlohmann_json::nlohmann_json fmt::fmt)

vantu_test(setup_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_test.cpp
  DEPS vantu_setup
  TIMEOUT 180)
