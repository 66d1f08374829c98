vantu_library(vantu_common_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/buffer_pool.cpp
    ${CMAKE_CURRENT_LIST_DIR}/byte_ranges.cpp
    ${CMAKE_CURRENT_LIST_DIR}/error.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_lock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/log_filter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/log_sinks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/crc32c.cpp
    ${CMAKE_CURRENT_LIST_DIR}/text.cpp
  DEPS fmt::fmt Threads::Threads)

vantu_test(common_core_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/buffer_pool_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/byte_ranges_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/error_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_lock_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/crc32c_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp
  DEPS vantu_common_core)
