# `vantu router` with its server pool as a real child, in front of fake vLLM servers: in-process
# ones, and the fake_vllm program where a case needs its own process and address.
vantu_test(router_pool_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/router_pool_e2e_test.cpp
  DEPS vantu_router
  LABELS e2e
  TIMEOUT 120)
add_dependencies(router_pool_e2e_test vantu fake_vllm)
target_compile_definitions(router_pool_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>"
  FAKE_VLLM_BIN="$<TARGET_FILE:fake_vllm>")
