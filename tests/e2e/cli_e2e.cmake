# A helper program that exercises the program's error output and loggers the way `vantu` does.
# Built only along with the tests and benchmarks that start it (each names it as a dependency).
add_executable(cli_probe EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/cli_probe.cpp)
target_link_libraries(cli_probe PRIVATE vantu_flags vantu_main)

vantu_test(cli_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_e2e_test.cpp
  DEPS vantu_common_core nlohmann_json::nlohmann_json
  LABELS e2e
  TIMEOUT 120)
add_dependencies(cli_e2e_test vantu cli_probe)
target_compile_definitions(cli_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>" CLI_PROBE_BIN="$<TARGET_FILE:cli_probe>")
