vantu_library(vantu_persist_pool
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/persist_pool.cpp
  DEPS vantu_common_core fmt::fmt Threads::Threads)

vantu_test(persist_pool_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/persist_pool_test.cpp
  DEPS vantu_persist_pool)
