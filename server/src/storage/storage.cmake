vantu_library(vantu_storage
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/backend.cpp
  DEPS vantu_common_core)
