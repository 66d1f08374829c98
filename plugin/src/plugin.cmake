# The transfer-backend plugin libvantu_nixl: the engine class and entry points over the exported
# C interface, with its own hidden copy of the client library.
set(VANTU_NIXL_HOST_INCLUDE_DIR "" CACHE PATH "Directory of a transfer host's installed headers (empty: the project's own declaration)")
set(VANTU_NIXL_HOST_HEADER "" CACHE STRING "The host's backend header to include in place of the project's own declaration")

add_library(vantu_nixl_objs OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/optimizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gpu_copy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/c_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xfer.cpp)
target_link_libraries(vantu_nixl_objs PUBLIC vantu_flags vantu_client fmt::fmt)
set_target_properties(vantu_nixl_objs PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

add_library(vantu_nixl SHARED ${CMAKE_CURRENT_LIST_DIR}/backend.cpp $<TARGET_OBJECTS:vantu_nixl_objs>)
set_target_properties(vantu_nixl PROPERTIES
  OUTPUT_NAME vantu_nixl
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/libvantu_nixl.map)
target_link_libraries(vantu_nixl PRIVATE vantu_flags vantu_client fmt::fmt ${CMAKE_DL_LIBS})
target_link_options(vantu_nixl PRIVATE
  -Wl,--exclude-libs,ALL
  -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/libvantu_nixl.map
  -Wl,-z,defs -Wl,-z,now)
include(GNUInstallDirs)
install(TARGETS vantu_nixl LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(VANTU_NIXL_HOST_HEADER)
  if(NOT VANTU_NIXL_HOST_INCLUDE_DIR)
    message(FATAL_ERROR "VANTU_NIXL_HOST_HEADER needs VANTU_NIXL_HOST_INCLUDE_DIR")
  endif()
  target_include_directories(vantu_nixl PRIVATE ${VANTU_NIXL_HOST_INCLUDE_DIR})
  target_compile_definitions(vantu_nixl PRIVATE VANTU_NIXL_HOST_HEADER=<${VANTU_NIXL_HOST_HEADER}>)
endif()

vantu_test(nixl_optimizer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/optimizer_test.cpp
  DEPS vantu_nixl_objs)

vantu_test(nixl_worker_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker_test.cpp
  DEPS vantu_nixl_objs vantu_test_local_server
  TIMEOUT 300)
