# The program `vantu`: command line, runtime and dispatch. The dispatcher's library names every
# command body it calls; the program links the dispatcher and nothing beside it.

# The process runtime (reactor threads and the blocking pool) that every command and server part
# runs on.
vantu_library(vantu_runtime
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime.cpp
  DEPS vantu_event_loops vantu_common_core Boost::headers fmt::fmt Threads::Threads)

# The command-line parser: commands, options and their parse results.
vantu_library(vantu_cli_parser
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_parser.cpp
  DEPS vantu_common_core fmt::fmt)

# The command tree of `vantu` and the extraction of its records; the router's options come from
# the router's command line (server/src/router/), which builds on the parser alone.
vantu_library(vantu_cli
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli.cpp
  DEPS vantu_cli_parser vantu_router_cli vantu_common_core fmt::fmt)

vantu_library(vantu_main
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_linux.cpp
  DEPS vantu_cli vantu_runtime vantu_start vantu_setup vantu_docs_command vantu_admin_cli vantu_drive_main
       vantu_bench_linux vantu_net_cmd vantu_router_cli vantu_common_core Boost::headers fmt::fmt OpenSSL::Crypto
       Threads::Threads)

add_executable(vantu
  ${CMAKE_CURRENT_LIST_DIR}/main_linux_entry.cpp)
target_link_libraries(vantu PRIVATE vantu_flags vantu_main)
set_target_properties(vantu PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/server)
# `cmake --install <tree>`: /usr/local/bin/vantu by default, where the README's systemd unit runs it.
include(GNUInstallDirs)
install(TARGETS vantu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(NOT VANTU_SANITIZE AND NOT VANTU_FUZZ)
  # jemalloc provides the malloc family; it must come before libc in the link.
  target_link_libraries(vantu PRIVATE PkgConfig::JEMALLOC)
  target_compile_definitions(vantu PRIVATE VANTU_JEMALLOC)
endif()

vantu_test(server_cli_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cli_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cpp
  DEPS vantu_cli vantu_runtime
  NO_UNITY)  # the sources use the names of two different namespaces unqualified

if(NOT VANTU_SANITIZE AND NOT VANTU_FUZZ)
  # Only the program links jemalloc, so only a release build can see its built-in options.
  vantu_test(server_main_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_test.cpp
    DEPS fmt::fmt)  # as the shared test header was built
  target_compile_definitions(server_main_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>")
  add_dependencies(server_main_test vantu)
endif()
