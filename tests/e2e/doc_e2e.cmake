# `vantu doc` as a real child process, read over raw sockets and in Debian's chromium (doc_e2e.mjs
# through playwright-core); the embedded site's layout, checked link by link; the documentation
# checked against the commands, configuration keys and metrics of this build (and of `vantu router`
# once the program carries it).
vantu_test(doc_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/doc_e2e_test.cpp
  DEPS vantu_docs vantu_assets vantu_config vantu_common_core fmt::fmt
  LABELS e2e
  TIMEOUT 180)
add_dependencies(doc_e2e_test vantu)
target_compile_definitions(doc_e2e_test PRIVATE VANTU_BIN="$<TARGET_FILE:vantu>"
  VANTU_DOCS_BUILT=$<BOOL:${VANTU_DOCS}>
  VANTU_NODE="${VANTU_NODE}"
  VANTU_CHROMIUM="/usr/bin/chromium"
  VANTU_WEB="${VANTU_ROOT}/assets"
  VANTU_E2E_DIR="${CMAKE_CURRENT_LIST_DIR}"
  VANTU_DOC_SCREENSHOT="${CMAKE_BINARY_DIR}/docs-home.png")
