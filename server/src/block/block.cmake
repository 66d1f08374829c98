vantu_library(vantu_block
  SOURCES
    ${VANTU_ROOT}/server/src/index/entry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/index.cpp
    ${CMAKE_CURRENT_LIST_DIR}/manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/eviction.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sweeper.cpp
  DEPS vantu_memory vantu_storage vantu_metrics vantu_common_core fmt::fmt PkgConfig::XXHASH Threads::Threads)

vantu_test(block_manager_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/manager_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/eviction_test.cpp
  DEPS vantu_block
  TIMEOUT 300
  NO_UNITY)  # both sources define a Harness and helpers of their own
