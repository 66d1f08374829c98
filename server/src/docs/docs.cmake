# `vantu doc`: the documentation server over the embedded docs archive. The command's entry, which
# needs the process runtime, is a library of its own so the server links without it.
vantu_library(vantu_docs
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/docs_server.cpp
  DEPS vantu_assets vantu_common_core Boost::headers fmt::fmt Threads::Threads)
vantu_library(vantu_docs_command
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/docs_command.cpp
  DEPS vantu_docs vantu_runtime Boost::headers)

vantu_test(docs_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/docs_server_test.cpp
  DEPS vantu_docs
  LABELS docs
  TIMEOUT 60)
