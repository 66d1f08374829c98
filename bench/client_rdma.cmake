# The engine's RDMA get/put of 1 MiB (16 threads, one `vantu start` child over the software
# provider) beside the provider's raw READ/WRITE and the engine's TCP road.
if(VANTU_BENCH)
  vantu_benchmark(client_rdma_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_rdma_bench.cpp
    DEPS vantu_client vantu_fake_verbs_api vantu_fake_verbs_env fmt::fmt)
  target_compile_definitions(client_rdma_bench PRIVATE VANTU_FAKE_VERBS_PEER_BIN="$<TARGET_FILE:fake_verbs_peer>"
    VANTU_BIN="$<TARGET_FILE:vantu>")
  add_dependencies(client_rdma_bench fake_verbs_peer vantu vantu_fake_ibverbs vantu_fake_mlx5 fake_verbs_broker)
endif()
# The engine's batch get/put over DC and RC beside the provider's raw READ/WRITE, same run.
if(VANTU_BENCH)
  vantu_benchmark(client_rdma_batch_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_rdma_batch_bench.cpp
    DEPS vantu_client vantu_fake_verbs_api vantu_fake_verbs_env fmt::fmt)
  target_compile_definitions(client_rdma_batch_bench PRIVATE VANTU_FAKE_VERBS_PEER_BIN="$<TARGET_FILE:fake_verbs_peer>"
    VANTU_BIN="$<TARGET_FILE:vantu>")
  add_dependencies(client_rdma_batch_bench fake_verbs_peer vantu vantu_fake_ibverbs vantu_fake_mlx5 fake_verbs_broker)
endif()
