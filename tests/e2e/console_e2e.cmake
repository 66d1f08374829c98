# The web console: its data side under Vitest, and the whole page in Debian's chromium against a
# real server. Both run once, outside the sanitizer build: nothing of them is C++ worth
# instrumenting.
if(VANTU_CONSOLE AND NOT VANTU_SANITIZE)
  add_test(NAME console_vitest
    COMMAND ${VANTU_NODE} node_modules/vitest/vitest.mjs run --config console/vite.config.js
    WORKING_DIRECTORY ${VANTU_ROOT}/assets)
  set_tests_properties(console_vitest PROPERTIES LABELS "console;no-sanitize" TIMEOUT 120)

  vantu_test(console_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/console_e2e_test.cpp
    DEPS vantu_proto vantu_history vantu_common_core fmt::fmt
    LABELS e2e
    TIMEOUT 180)
  add_dependencies(console_e2e_test vantu)
  target_compile_definitions(console_e2e_test PRIVATE
    VANTU_BIN="$<TARGET_FILE:vantu>"
    VANTU_NODE="${VANTU_NODE}"
    VANTU_CHROMIUM="/usr/bin/chromium"
    VANTU_WEB="${VANTU_ROOT}/assets"
    VANTU_E2E_DIR="${CMAKE_CURRENT_LIST_DIR}"
    VANTU_SCREENSHOT="${CMAKE_BINARY_DIR}/console-overview.png")
endif()
