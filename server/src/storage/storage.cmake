vantu_library(vantu_storage
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/backend.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mem_store.cpp
  DEPS vantu_common_core fmt::fmt)

vantu_test(storage_mem_store_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mem_store_test.cpp
  DEPS vantu_storage)
