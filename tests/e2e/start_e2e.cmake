# `vantu start` as a real child process, and the example TCP client the README uses.
add_executable(vantu-kv ${CMAKE_CURRENT_LIST_DIR}/start_kv.cpp)
target_link_libraries(vantu-kv PRIVATE vantu_flags vantu_proto nlohmann_json::nlohmann_json fmt::fmt)
# Installed beside the program: the README's first commands use it.
include(GNUInstallDirs)
install(TARGETS vantu-kv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

vantu_test(start_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/start_e2e_test.cpp
  DEPS vantu_proto vantu_common_core nlohmann_json::nlohmann_json fmt::fmt
  LABELS e2e
  TIMEOUT 240)
add_dependencies(start_e2e_test vantu vantu-kv)
target_compile_definitions(start_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>" VANTU_KV_BIN="$<TARGET_FILE:vantu-kv>")
