# `vantu admin`: the operator's client for the admin API, its HTTP(S) client, strict document
# decoders and console tables.
vantu_library(vantu_admin_cli
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/admin_cli.cpp
    ${CMAKE_CURRENT_LIST_DIR}/admin_cli_http.cpp
    ${CMAKE_CURRENT_LIST_DIR}/admin_cli_json.cpp
    ${CMAKE_CURRENT_LIST_DIR}/admin_cli_table.cpp
  DEPS vantu_common_core nlohmann_json::nlohmann_json OpenSSL::SSL OpenSSL::Crypto fmt::fmt Threads::Threads)

vantu_test(admin_cli_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/admin_cli_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/admin_cli_json_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/admin_cli_table_test.cpp
  DEPS vantu_admin_cli vantu_admin
  LABELS admin
  TIMEOUT 120)
