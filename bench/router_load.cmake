# The router's completion road under load, against a fake vLLM server, with `vantu router` as a child.
vantu_benchmark(router_load_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/router_load_bench.cpp
  DEPS vantu_fake_vllm)
if(TARGET router_load_bench)
  add_dependencies(router_load_bench vantu)
  target_compile_definitions(router_load_bench PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>")
endif()
