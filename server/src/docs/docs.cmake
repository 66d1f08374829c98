# `vantu doc`: the documentation server over the embedded docs archive. The command's entry, which
# needs the process runtime, is a library of its own so the server links without it.
vantu_library(vantu_docs
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/docs_server.cpp
  DEPS vantu_assets vantu_common_core Boost::headers fmt::fmt Threads::Threads)
vantu_library(vantu_docs_command
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/docs_command.cpp
  DEPS vantu_docs vantu_cli Boost::headers)
set_property(GLOBAL APPEND PROPERTY VANTU_PROGRAM_LIBS vantu_docs_command vantu_docs)

vantu_test(docs_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/docs_server_test.cpp
  DEPS vantu_docs
  LABELS docs
  TIMEOUT 60)

# The error-output probe links the program's dispatcher, which calls into the doc command.
function(_vantu_docs_link_probe)
  if(TARGET cli_probe)
    target_link_libraries(cli_probe PRIVATE vantu_docs_command)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _vantu_docs_link_probe)
