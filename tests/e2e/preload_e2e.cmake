# Real programs under LD_PRELOAD=vantu-preload against real `vantu start` servers on loopback.
vantu_test(preload_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/preload_e2e_test.cpp
  DEPS vantu_client fmt::fmt
  LABELS e2e
  TIMEOUT 300)
add_dependencies(preload_e2e_test vantu vantu-preload)
target_compile_definitions(preload_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>"
  PRELOAD_LIB="$<TARGET_FILE:vantu-preload>")
if(VANTU_SANITIZE)
  # The sanitized library needs the sanitizer runtime ahead of it in the host program.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE _vantu_asan_rt OUTPUT_STRIP_TRAILING_WHITESPACE)
  target_compile_definitions(preload_e2e_test PRIVATE PRELOAD_ASAN_RUNTIME="${_vantu_asan_rt}")
endif()
