# The README's run command where it ran before: run.sh's build of a current tree builds nothing,
# twice, and again after the tree is configured once more. It builds in this very tree, so CTest
# runs it alone.
if(VANTU_TESTS STREQUAL "all" OR VANTU_TESTS STREQUAL "e2e")
  add_test(NAME RunScript.BuildWithNothingChangedDoesNothing
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run_script_e2e_test.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  set_tests_properties(RunScript.BuildWithNothingChangedDoesNothing PROPERTIES
    LABELS e2e RUN_SERIAL TRUE TIMEOUT 600)
endif()
