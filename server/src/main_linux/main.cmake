# The program `vantu`: command line, runtime and dispatch. Other areas put their libraries into the
# program with:  set_property(GLOBAL APPEND PROPERTY VANTU_PROGRAM_LIBS <library>)
vantu_library(vantu_cli
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cli_parser.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cli.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runtime.cpp
  # cli.cpp calls into the router's command line, which only the program links: in one unit with
  # runtime.cpp it would come along into every test that needs only the runtime.
  UNITY_APART ${CMAKE_CURRENT_LIST_DIR}/cli.cpp
  DEPS vantu_event_loops vantu_common_core Boost::headers fmt::fmt Threads::Threads)

vantu_library(vantu_main
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_linux.cpp
  DEPS vantu_cli vantu_start vantu_common_core Boost::headers fmt::fmt OpenSSL::Crypto Threads::Threads)

add_executable(vantu
  ${CMAKE_CURRENT_LIST_DIR}/main_linux_entry.cpp)
target_link_libraries(vantu PRIVATE vantu_flags vantu_main vantu_cli vantu_common_core Boost::headers fmt::fmt Threads::Threads)
set_target_properties(vantu PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/server)
if(NOT VANTU_SANITIZE AND NOT VANTU_FUZZ)
  # jemalloc provides the malloc family; it must come before libc in the link.
  target_link_libraries(vantu PRIVATE PkgConfig::JEMALLOC)
  target_compile_definitions(vantu PRIVATE VANTU_JEMALLOC)
endif()

function(_vantu_link_program_libs)
  get_property(_libs GLOBAL PROPERTY VANTU_PROGRAM_LIBS)
  if(_libs)
    target_link_libraries(vantu PRIVATE ${_libs})
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _vantu_link_program_libs)

vantu_test(server_cli_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cli_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cpp
  DEPS vantu_cli
  NO_UNITY)  # the sources use the names of two different namespaces unqualified

if(NOT VANTU_SANITIZE AND NOT VANTU_FUZZ)
  # Only the program links jemalloc, so only a release build can see its built-in options.
  vantu_test(server_main_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_test.cpp
    DEPS fmt::fmt)  # as the shared test header was built
  target_compile_definitions(server_main_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>")
  add_dependencies(server_main_test vantu)
endif()
