# The transfer-host stand-in: a program that loads libvantu_nixl and drives every operation, and
# the end-to-end tests of the plugin against real `vantu start` servers. Neither links the plugin:
# both load it as a host does.
add_executable(vantu_nixl_host ${CMAKE_CURRENT_LIST_DIR}/host_main.cpp)
target_link_libraries(vantu_nixl_host PRIVATE vantu_flags ${CMAKE_DL_LIBS})
add_dependencies(vantu_nixl_host vantu_nixl)

vantu_test(nixl_host_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nixl_host_e2e_test.cpp
  DEPS vantu_client fmt::fmt ${CMAKE_DL_LIBS}
  LABELS e2e
  TIMEOUT 300)
add_dependencies(nixl_host_e2e_test vantu vantu_nixl vantu_nixl_host)
find_program(VANTU_NM nm REQUIRED)
target_compile_definitions(nixl_host_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>"
  NIXL_LIB="$<TARGET_FILE:vantu_nixl>" NIXL_HOST_BIN="$<TARGET_FILE:vantu_nixl_host>" NM_BIN="${VANTU_NM}")
