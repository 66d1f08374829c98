# The preload library: the interposers over a static, hidden copy of the client library. The size
# lookup is built into this copy only; no other deliverable has it.
vantu_library(vantu_preload_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/paths.cpp
    ${VANTU_ROOT}/client/src/engine/lookup.cpp
  DEPS vantu_client)

add_library(vantu-preload SHARED ${CMAKE_CURRENT_LIST_DIR}/interpose.cpp)
target_link_libraries(vantu-preload PRIVATE vantu_flags vantu_preload_core ${CMAKE_DL_LIBS})
# The glibc declarations mark paths non-null, yet a null path must reach the next function as it
# is; and the fortified open wrappers would clash with the definitions here.
target_compile_options(vantu-preload PRIVATE -fno-delete-null-pointer-checks -U_FORTIFY_SOURCE -fvisibility=hidden)
target_link_options(vantu-preload PRIVATE
  -Wl,--exclude-libs,ALL
  -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/vantu-preload.map
  -Wl,-z,defs -Wl,-z,now)
set_target_properties(vantu-preload PROPERTIES
  LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/vantu-preload.map
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
include(GNUInstallDirs)
install(TARGETS vantu-preload LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

vantu_test(preload_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/paths_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lookup_test.cpp
  DEPS vantu_preload_core vantu_tcp_server vantu_storage
  TIMEOUT 300)
