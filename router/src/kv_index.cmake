# The router's KV block index and the vLLM KV event subscribers (ZeroMQ, MessagePack).
vantu_pkg_module(ZMQ libzmq)
find_path(MSGPUCK_INCLUDE_DIR msgpuck.h REQUIRED)
find_library(MSGPUCK_LIBRARY NAMES libmsgpuck.a msgpuck REQUIRED)
if(NOT TARGET vantu_msgpuck)
  add_library(vantu_msgpuck INTERFACE)
  target_include_directories(vantu_msgpuck SYSTEM INTERFACE ${MSGPUCK_INCLUDE_DIR})
  target_link_libraries(vantu_msgpuck INTERFACE ${MSGPUCK_LIBRARY})
endif()

# The sources join the router library itself once router.cmake (sorted after this fragment) has
# declared it.
function(_vantu_router_kv_attach)
  target_sources(vantu_router PRIVATE
    ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/kv_index.cpp
    ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/vllm_events.cpp)
  # It inlines xxHash whole: after another source of a unity batch included the header plainly,
  # g++ at -Og cannot inline the always_inline kernels.
  vantu_unity_apart(vantu_router ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/kv_index.cpp)
  target_link_libraries(vantu_router PUBLIC PkgConfig::ZMQ vantu_msgpuck PkgConfig::XXHASH)
endfunction()
cmake_language(DEFER CALL _vantu_router_kv_attach)

vantu_test(router_kv_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/kv_index_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vllm_events_test.cpp
  DEPS vantu_router
  TIMEOUT 60)

# The fuzz target needs only the event decoder and what its object calls, not the whole router
# (HTTP server and client, pool, start-up): a small library of its own, built in the fuzz build only.
if(VANTU_FUZZ)
  vantu_library(vantu_router_kv_events
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/vllm_events.cpp
      ${CMAKE_CURRENT_LIST_DIR}/kv_index.cpp
      ${CMAKE_CURRENT_LIST_DIR}/url.cpp
      ${CMAKE_CURRENT_LIST_DIR}/metrics.cpp
      ${CMAKE_CURRENT_LIST_DIR}/signals.cpp
    DEPS vantu_common_core vantu_common_prometheus PkgConfig::ZMQ vantu_msgpuck PkgConfig::XXHASH PkgConfig::IDN2
         Boost::headers fmt::fmt Threads::Threads)
endif()
vantu_fuzzer(fuzz_kv_event_batch
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vllm_events_fuzz.cpp
  DEPS vantu_router_kv_events)
