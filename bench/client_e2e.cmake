# The client engine against a real `vantu start` child process.
vantu_benchmark(client_e2e_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_e2e_bench.cpp
  DEPS vantu_client fmt::fmt)
if(TARGET client_e2e_bench)
  add_dependencies(client_e2e_bench vantu)
  target_compile_definitions(client_e2e_bench PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>")
endif()
