# `vantu doc`: the documentation server over the embedded docs archive.
vantu_library(vantu_docs
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/docs_server.cpp
  DEPS vantu_assets vantu_cli vantu_common_core Boost::headers fmt::fmt Threads::Threads)
set_property(GLOBAL APPEND PROPERTY VANTU_PROGRAM_LIBS vantu_docs)

vantu_test(docs_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/docs_server_test.cpp
  DEPS vantu_docs
  LABELS docs
  TIMEOUT 60)
