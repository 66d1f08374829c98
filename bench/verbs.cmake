# RDMA WRITE and READ of 1 MiB between two processes over the software provider, beside memcpy.
if(VANTU_BENCH)
  vantu_benchmark(verbs_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/verbs_bench.cpp
    DEPS vantu_fake_verbs_api vantu_fake_verbs_env)
  target_compile_definitions(verbs_bench PRIVATE VANTU_FAKE_VERBS_PEER_BIN="$<TARGET_FILE:fake_verbs_peer>")
  add_dependencies(verbs_bench fake_verbs_peer)
endif()
