vantu_library(vantu_config
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_validate.cpp
  DEPS vantu_common_yaml vantu_common_core fmt::fmt)

vantu_test(config_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_validate_test.cpp
  DEPS vantu_config)
# The reference configuration the test keeps equal to the defaults.
target_compile_definitions(config_test PRIVATE VANTU_FULL_EXAMPLE="${VANTU_ROOT}/examples/full.yaml")

vantu_fuzzer(fuzz_config
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_fuzz.cpp
  DEPS vantu_config)
