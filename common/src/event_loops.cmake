# The connection event loops, shared by the data server (through the runtime) and the router.
vantu_library(vantu_event_loops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/event_loops.cpp
  DEPS vantu_common_core Boost::headers fmt::fmt Threads::Threads)
