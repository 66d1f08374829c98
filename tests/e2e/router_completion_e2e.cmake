# The router's completion road with a real store, fake vLLM servers and `vantu router` as a child.
vantu_test(router_completion_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/router_completion_e2e_test.cpp
  DEPS vantu_fake_vllm vantu_client fmt::fmt
  LABELS e2e
  TIMEOUT 180)
add_dependencies(router_completion_e2e_test vantu)
target_compile_definitions(router_completion_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>")
