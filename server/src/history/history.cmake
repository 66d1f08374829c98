# The metrics history: its three series and the fixed-layout file the hour and day survive in.
vantu_library(vantu_history
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/history.cpp
  DEPS vantu_common_core fmt::fmt)

# The sampling cases tick over the admin API's state.
vantu_test(history_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/history_test.cpp
  DEPS vantu_history vantu_admin
  LABELS admin
  TIMEOUT 120)
