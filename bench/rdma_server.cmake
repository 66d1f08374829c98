# The server's RDMA data path (Read and Write requests of 1 MiB from 16 peers) beside the
# provider's raw one-sided throughput, measured in the same run.
if(VANTU_BENCH)
  vantu_benchmark(rdma_server_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/rdma_server_bench.cpp
    DEPS vantu_fake_scripted_peer vantu_fake_verbs_env fmt::fmt)
  target_compile_definitions(rdma_server_bench PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>")
  add_dependencies(rdma_server_bench vantu)
endif()
