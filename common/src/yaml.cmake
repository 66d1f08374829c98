vantu_library(vantu_common_yaml
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/yaml.cpp
    ${CMAKE_CURRENT_LIST_DIR}/yaml_net.cpp
    ${CMAKE_CURRENT_LIST_DIR}/yaml_writer.cpp
  DEPS vantu_common_core PkgConfig::YAML fmt::fmt)

vantu_test(common_yaml_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/yaml_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/yaml_net_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/yaml_writer_test.cpp
  DEPS vantu_common_yaml)

vantu_fuzzer(fuzz_yaml
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/yaml_fuzz.cpp
  DEPS vantu_common_yaml)
