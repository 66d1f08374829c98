# The router's server pool: records, selection, health, admission and load reads.
function(_vantu_router_pool_attach)
  target_sources(vantu_router PRIVATE
    ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pool.cpp
    ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pool_probe.cpp
    ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pool_routes.cpp
    ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/register_routes.cpp
    ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/discovery.cpp
    ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pool_drain.cpp
    ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pool_rebalance.cpp)
  # It inlines xxHash whole, as kv_index.cpp does.
  vantu_unity_apart(vantu_router ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pool.cpp)
  target_link_libraries(vantu_router PUBLIC PkgConfig::XXHASH)
endfunction()
cmake_language(DEFER CALL _vantu_router_pool_attach)

vantu_test(router_pool_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/pool_test.cpp
  DEPS vantu_router
  TIMEOUT 60)

vantu_benchmark(router_pool_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pool_bench.cpp
  DEPS vantu_router)
