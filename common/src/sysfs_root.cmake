# The one root every sysfs path is built from; part of the common core library.
target_sources(vantu_common_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sysfs_root.cpp)

vantu_test(sysfs_root_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sysfs_root_test.cpp
  DEPS vantu_common_core)
