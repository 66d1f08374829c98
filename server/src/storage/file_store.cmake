vantu_library(vantu_file_store
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/file_store_format.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_store.cpp
  DEPS vantu_storage vantu_common_core fmt::fmt)

vantu_test(storage_file_store_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/file_store_format_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_store_test.cpp
  DEPS vantu_file_store)
