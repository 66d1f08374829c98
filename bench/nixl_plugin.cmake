# libvantu_nixl loaded as a transfer host loads it, against a real `vantu start` child: 8 host
# threads posting 64 x 1 MiB descriptors per request, beside the client engine's own batches and
# `vantu bench --tcp --engine-batch` in the same run; and the RDMA road over the software verbs
# provider beside the engine's batch_xfer_for_server and `vantu bench --nixl` over the same provider.
vantu_benchmark(nixl_plugin_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nixl_plugin_bench.cpp
  DEPS vantu_client vantu_fake_verbs_env GTest::gtest fmt::fmt ${CMAKE_DL_LIBS})
if(TARGET nixl_plugin_bench)
  add_dependencies(nixl_plugin_bench vantu vantu_nixl vantu_fake_ibverbs vantu_fake_mlx5 fake_verbs_broker)
  target_compile_definitions(nixl_plugin_bench PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>"
    NIXL_LIB="$<TARGET_FILE:vantu_nixl>")
endif()
