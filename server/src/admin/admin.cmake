# The admin API (HTTP(S) listener, routes, Prometheus scrape) and the metrics history's sampler
# and saver tasks over its state.
vantu_library(vantu_admin
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/admin.cpp
    ${CMAKE_CURRENT_LIST_DIR}/admin_server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/admin_service.cpp
    ${CMAKE_CURRENT_LIST_DIR}/history_tasks.cpp
  UNITY_APART ${CMAKE_CURRENT_LIST_DIR}/admin_server.cpp ${CMAKE_CURRENT_LIST_DIR}/admin_service.cpp
              ${CMAKE_CURRENT_LIST_DIR}/history_tasks.cpp  # each has a kTarget
  DEPS vantu_history vantu_assets vantu_block vantu_metrics vantu_storage vantu_config vantu_runtime vantu_tcp_server
       vantu_common_core OpenSSL::SSL OpenSSL::Crypto Boost::headers fmt::fmt Threads::Threads)

vantu_test(admin_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/admin_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/admin_server_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/history_tasks_test.cpp
  DEPS vantu_admin
  LABELS admin
  TIMEOUT 120)
