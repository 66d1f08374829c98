# `vantu bench`: the network benchmark's engine-shaped and direct modes.
vantu_library(vantu_bench_linux
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/bench_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bench_linux_engine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bench_linux_direct.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bench_vllm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bench_vllm_geometry.cpp
  UNITY_APART ${CMAKE_CURRENT_LIST_DIR}/bench_linux_direct.cpp ${CMAKE_CURRENT_LIST_DIR}/bench_vllm.cpp
  DEPS vantu_client vantu_proto vantu_admin_cli vantu_common_core vantu_common_yaml nlohmann_json::nlohmann_json fmt::fmt
       Threads::Threads)

vantu_test(server_bench_linux_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_linux_test.cpp
  DEPS vantu_bench_linux)

vantu_test(bench_vllm_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_vllm_test.cpp
  DEPS vantu_bench_linux)
