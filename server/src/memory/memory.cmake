vantu_library(vantu_memory
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/pool.cpp
    ${VANTU_ROOT}/server/src/rdma/memory.cpp
  DEPS vantu_common_core fmt::fmt)

vantu_test(memory_pool_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/pool_test.cpp
    ${VANTU_ROOT}/server/src/rdma/memory_test.cpp
  DEPS vantu_memory)
