vantu_test(common_log_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp
  DEPS vantu_common_core nlohmann_json::nlohmann_json)
