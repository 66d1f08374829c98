# vantu-preload: cp and cat through the library beside the engine, and the pass-through cost of
# open plus close, against a real `vantu start` child process.
vantu_benchmark(preload_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/preload_bench.cpp
  DEPS vantu_client fmt::fmt nlohmann_json::nlohmann_json)
if(TARGET preload_bench)
  add_dependencies(preload_bench vantu vantu-preload)
  target_compile_definitions(preload_bench PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>"
    PRELOAD_LIB="$<TARGET_FILE:vantu-preload>")
endif()
