# GPU runtimes (CUDA driver, HIP and HSA, opened at run time) and the device-memory runtime API.
vantu_library(vantu_client_gpu
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/mod.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cuda.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hip.cpp
    ${CMAKE_CURRENT_LIST_DIR}/memory.cpp
  DEPS vantu_common_core fmt::fmt ${CMAKE_DL_LIBS})
# Topology names GPUs through the runtime.
target_link_libraries(vantu_client PUBLIC vantu_client_gpu)

vantu_test(client_topology_test
  SOURCES ${VANTU_ROOT}/client/src/topology_test.cpp
  DEPS vantu_client)
