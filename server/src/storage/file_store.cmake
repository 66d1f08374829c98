vantu_library(vantu_file_store
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/file_store_format.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_store.cpp
  DEPS vantu_storage vantu_common_core fmt::fmt)

vantu_test(storage_file_store_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/file_store_format_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_store_test.cpp
  DEPS vantu_file_store
  NO_UNITY)  # both sources define a kSlot of their own

# The crash test runs this writer as a child process and kills it mid-write.
# Built only along with the tests and benchmarks that start it (each names it as a dependency).
add_executable(file_store_crash_child EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/file_store_crash_child.cpp)
target_link_libraries(file_store_crash_child PRIVATE vantu_file_store)
vantu_test(storage_file_store_crash_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_store_crash_test.cpp
  DEPS vantu_file_store
  TIMEOUT 120)
add_dependencies(storage_file_store_crash_test file_store_crash_child)
target_compile_definitions(storage_file_store_crash_test PRIVATE
  FILE_STORE_CRASH_CHILD="$<TARGET_FILE:file_store_crash_child>")
