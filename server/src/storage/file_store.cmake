vantu_library(vantu_file_store
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/file_store_format.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_store.cpp
  DEPS vantu_storage vantu_common_core fmt::fmt)
