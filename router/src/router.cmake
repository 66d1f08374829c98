# The request router of `vantu router`: settings, HTTP serving and client, metrics, start-up.
vantu_pkg_module(IDN2 libidn2)

vantu_library(vantu_router
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/url.cpp
    ${CMAKE_CURRENT_LIST_DIR}/settings.cpp
    ${CMAKE_CURRENT_LIST_DIR}/signals.cpp
    ${CMAKE_CURRENT_LIST_DIR}/metrics.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http.cpp
    ${CMAKE_CURRENT_LIST_DIR}/body_budget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/proxy_helpers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/app.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client_setup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/register_client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/run.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vllm_adapter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/handoff.cpp
    ${CMAKE_CURRENT_LIST_DIR}/proxy.cpp
  UNITY_APART ${CMAKE_CURRENT_LIST_DIR}/run.cpp
  DEPS vantu_client vantu_event_loops vantu_common_core vantu_common_yaml vantu_common_prometheus PkgConfig::IDN2 OpenSSL::SSL OpenSSL::Crypto
       nlohmann_json::nlohmann_json Boost::headers fmt::fmt Threads::Threads)

vantu_test(router_settings_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/url_test.cpp
  DEPS vantu_router)
target_compile_definitions(router_settings_test PRIVATE VANTU_ROUTER_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/testdata")

vantu_test(router_metrics_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/metrics_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/signals_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/proxy_helpers_test.cpp
  DEPS vantu_router)

vantu_test(router_http_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/http_server_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/body_budget_test.cpp
  DEPS vantu_router
  TIMEOUT 120
  NO_UNITY)  # both sources define a Fixture of their own

vantu_test(router_proxy_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/proxy_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/handoff_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/register_client_test.cpp
  DEPS vantu_router
  TIMEOUT 120)

# The engine build's device discovery, over the fake sysfs tree and the software RDMA provider
# (first on the library path).
add_executable(router_engine_build_test ${CMAKE_CURRENT_LIST_DIR}/client_setup_test.cpp)
target_link_libraries(router_engine_build_test PRIVATE vantu_flags vantu_router vantu_fake_verbs_env GTest::gtest
  GTest::gtest_main Threads::Threads)
set_target_properties(router_engine_build_test PROPERTIES VANTU_TEST_CODE ON)
add_dependencies(router_engine_build_test vantu_fake_ibverbs vantu_fake_mlx5 fake_verbs_broker)
vantu_discover_tests(router_engine_build_test
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 120 LABELS "fakes"
    ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/tests/fakes/verbs/lib"
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
