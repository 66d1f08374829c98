# GPU runtimes (CUDA driver, HIP and HSA, opened at run time) and the device-memory runtime API.
vantu_library(vantu_client_gpu
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/mod.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cuda.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hip.cpp
    ${CMAKE_CURRENT_LIST_DIR}/memory.cpp
  UNITY_APART ${CMAKE_CURRENT_LIST_DIR}/memory.cpp
  DEPS vantu_common_core fmt::fmt ${CMAKE_DL_LIBS})
# memory.cpp calls a bind() of its own with std::string arguments: with <functional> already
# included (by the precompiled header or another source of its batch), argument-dependent lookup
# would find std::bind as well.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/memory.cpp PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
# Topology names GPUs through the runtime.
target_link_libraries(vantu_client PUBLIC vantu_client_gpu)

vantu_test(client_topology_test
  SOURCES ${VANTU_ROOT}/client/src/topology_test.cpp
  DEPS vantu_client)

# One program, registered once per library set: each suite sees the libraries it names.
add_executable(client_gpu_test ${CMAKE_CURRENT_LIST_DIR}/gpu_test.cpp)
target_link_libraries(client_gpu_test PRIVATE vantu_flags vantu_client_gpu GTest::gtest GTest::gtest_main
  Threads::Threads ${CMAKE_DL_LIBS})
# tests/fakes is configured after client/; its directory is fixed by the layout.
set(_fgpu ${CMAKE_BINARY_DIR}/tests/fakes/gpu)
target_compile_definitions(client_gpu_test PRIVATE VANTU_FAKE_GPU_DIR="${_fgpu}")
function(_vantu_gpu_test_deps)
  add_dependencies(client_gpu_test vantu_fake_gpu_all)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _vantu_gpu_test_deps)
foreach(_case
    "plain|PciBusIdTest.*:HipCandidatesTest.*:GpuNoneTest.*|LD_LIBRARY_PATH="
    "fake|GpuFakeTest.*|LD_LIBRARY_PATH=${_fgpu}/lib"
    "nodmabuf|GpuCudaNoDmabufTest.*|LD_LIBRARY_PATH=${_fgpu}/lib-cuda-nodmabuf:${_fgpu}/lib"
    "partial|GpuPartialTest.*|LD_LIBRARY_PATH=${_fgpu}/lib-cudart-partial:${_fgpu}/lib-hip-partial:${_fgpu}/lib"
    "rocm|GpuRocmPathTest.*|ROCM_PATH=${_fgpu}/rocm")
  string(REPLACE "|" ";" _parts "${_case}")
  list(GET _parts 0 _name)
  list(GET _parts 1 _filter)
  list(GET _parts 2 _env)
  vantu_discover_tests(client_gpu_test
    TEST_PREFIX "${_name}."
    TEST_FILTER "${_filter}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 60 LABELS "fakes" ENVIRONMENT "${_env}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endforeach()

# GPU memory registration over the software verbs provider and the fake runtimes; one library set
# per suite, as for client_gpu_test.
add_executable(client_gpu_registration_test ${VANTU_ROOT}/client/src/rdma/registration_gpu_test.cpp)
target_link_libraries(client_gpu_registration_test PRIVATE vantu_flags vantu_client vantu_fake_verbs_env
  vantu_fake_gpu_harness GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS})
add_dependencies(client_gpu_registration_test vantu_fake_ibverbs vantu_fake_mlx5 fake_verbs_broker)
function(_vantu_gpu_registration_test_deps)
  add_dependencies(client_gpu_registration_test vantu_fake_gpu_all)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _vantu_gpu_registration_test_deps)
set(_fverbs ${CMAKE_BINARY_DIR}/tests/fakes/verbs/lib)
foreach(_case
    "cuda|GpuRegistrationCuda.*|${_fverbs}:${_fgpu}/lib"
    "cudanodmabuf|GpuRegistrationCudaNoDmabuf.*|${_fverbs}:${_fgpu}/lib-cuda-nodmabuf:${_fgpu}/lib"
    "hip|GpuRegistrationHip.*|${_fverbs}:${_fgpu}/lib"
    "plain|RefusedRegions.*|${_fverbs}")
  string(REPLACE "|" ";" _parts "${_case}")
  list(GET _parts 0 _name)
  list(GET _parts 1 _filter)
  list(GET _parts 2 _ld)
  vantu_discover_tests(client_gpu_registration_test
    TEST_PREFIX "${_name}."
    TEST_FILTER "${_filter}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 LABELS "fakes" ENVIRONMENT "LD_LIBRARY_PATH=${_ld}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endforeach()

# The engine's batch get over TCP into device memory, one runtime per suite as above.
add_executable(client_engine_gpu_tcp_test ${VANTU_ROOT}/client/src/engine/engine_gpu_tcp_test.cpp)
target_link_libraries(client_engine_gpu_tcp_test PRIVATE vantu_flags vantu_client vantu_test_local_server
  vantu_fake_gpu_harness GTest::gtest GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS})
function(_vantu_engine_gpu_tcp_test_deps)
  add_dependencies(client_engine_gpu_tcp_test vantu_fake_gpu_all)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _vantu_engine_gpu_tcp_test_deps)
foreach(_case "cuda|GpuTcpBatchCuda.*" "hip|GpuTcpBatchHip.*")
  string(REPLACE "|" ";" _parts "${_case}")
  list(GET _parts 0 _name)
  list(GET _parts 1 _filter)
  vantu_discover_tests(client_engine_gpu_tcp_test
    TEST_PREFIX "${_name}."
    TEST_FILTER "${_filter}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 LABELS "fakes" ENVIRONMENT "LD_LIBRARY_PATH=${_fgpu}/lib"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endforeach()
