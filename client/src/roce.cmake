# The verbs loader and the RoCE/InfiniBand port helpers: shared by the server's rails, the client's
# device contexts and the diagnostics. rdma-core is opened at run time, never linked.
vantu_library(vantu_roce
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/rdma/verbs_loader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/roce.cpp
    ${CMAKE_CURRENT_LIST_DIR}/roce_watcher.cpp
  UNITY_APART ${CMAKE_CURRENT_LIST_DIR}/roce_watcher.cpp
  DEPS vantu_client vantu_common_core fmt::fmt Threads::Threads ${CMAKE_DL_LIBS})

vantu_test(roce_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/roce_test.cpp
  DEPS vantu_roce)
