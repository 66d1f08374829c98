# Shared compile settings and the two helpers every directory uses to declare targets.
add_library(vantu_flags INTERFACE)
target_compile_options(vantu_flags INTERFACE -Wall -Wextra)
# g++ 12 reports -Wrestrict and -Wstringop-overflow/-overread inside libstdc++'s own string and vector code
# at -O2 (GCC bugs 105329, 105651), and -Wmismatched-new-delete on Asio's coroutine frames, whose
# class-specific operator new/delete pair is matched; they fire on correct code only, so they are off for GCC.
target_compile_options(vantu_flags INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict -Wno-stringop-overflow -Wno-stringop-overread -Wno-mismatched-new-delete>)
target_include_directories(vantu_flags INTERFACE ${VANTU_ROOT})
target_compile_definitions(vantu_flags INTERFACE BOOST_ASIO_NO_DEPRECATED VANTU_VERSION="${PROJECT_VERSION}")
if(VANTU_FUZZ)
  # clang flags libstdc++ 12's own use of get_temporary_buffer (inside std::stable_sort) as deprecated.
  target_compile_options(vantu_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -Wno-deprecated-declarations)
  # Line tables only (-g1: file, line and inlined frames in every report), about a tenth less build
  # (common/src/prometheus.cpp 31.0 -> 27.5 CPU-s, the router's event decoder batch 24.5 -> 21.5).
  # The optimisation stays at -O2: each target runs for a fixed time, and at -O1 the event decoder
  # tried 28% fewer inputs in it.
  target_compile_options(vantu_flags INTERFACE $<$<CONFIG:RelWithDebInfo>:-g1>)
  target_link_options(vantu_flags INTERFACE -fsanitize=address,undefined)
endif()
if(VANTU_SANITIZE)
  target_compile_options(vantu_flags INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  # -Og with line tables (-g1: file, line and inlined frames in every report). Measured against -O1
  # under ASan+UBSan: 35-45% less compile time per object (router/src/http_client.cpp 135 -> 83 s,
  # server/src/tcp/tcp.cpp 34 -> 22 s, common/src/log_test.cpp 29 -> 16 s), the same checks, and it still
  # inlines small functions, so code runs about as fast as at -O1 (a byte loop over std::vector
  # takes 3.4 ns/byte at -Og, 3.7 at -O1, 8.2 at -O0).
  target_compile_options(vantu_flags INTERFACE $<$<CONFIG:RelWithDebInfo>:-Og -g1>)
  # A test program's own sources compile at -O0 (after -Og, so it wins): they are assertions and
  # set-up around the code under test, which keeps -Og; under both sanitizers a test source costs
  # about 15% less to compile at -O0 (common/src/log_test.cpp 31.3 -> 26.3 CPU-s).
  target_compile_options(vantu_flags INTERFACE
    $<$<AND:$<CONFIG:RelWithDebInfo>,$<BOOL:$<TARGET_PROPERTY:VANTU_TEST_CODE>>>:-O0>)
  # At -Og and -O1 g++ 12 reports -Wmaybe-uninitialized on Asio's coroutine frames (the moved-from
  # std::expected inside co_spawn's completion), which are initialised; the -O3 release build keeps
  # the warning for all product code.
  target_compile_options(vantu_flags INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  target_link_options(vantu_flags INTERFACE -fsanitize=address,undefined)
  # Sanitized programs link as fixed-position executables: a position-independent one carries a
  # relative relocation per pointer (2.2 million in `vantu`, 1.3 million in a large test program),
  # which the loader applies at every start, 0.2-0.4 CPU-s a process; the test stage starts about a
  # thousand test processes and as many servers. Shared libraries stay position-independent.
  target_link_options(vantu_flags INTERFACE $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  target_compile_definitions(vantu_flags INTERFACE VANTU_SANITIZE=1)
else()
  # In the release build a test program's own code compiles at -Og (this follows the build type's
  # -O3, so it wins): the gtest-heavy test sources are most of the release build's compile time, and
  # the libraries and programs they test keep -O3. -Og against -O1, with the precompiled header:
  # 20-27% less per object (tests/e2e/concurrency_checker_test.cpp 18.7 -> 13.6 CPU-s, the router
  # completion tests 14.3 -> 11.7), and the checks' own loops run as fast. Benchmarks are not test code.
  target_compile_options(vantu_flags INTERFACE
    $<$<AND:$<CONFIG:Release>,$<BOOL:$<TARGET_PROPERTY:VANTU_TEST_CODE>>>:-Og -Wno-maybe-uninitialized>)
endif()

# Link with lld-19 when it is installed: it links the test programs several times faster than
# ld.bfd. g++ runs the first `ld.lld` on its program path for -fuse-ld=lld, and /usr/bin/ld.lld may be
# missing or another version, so a private -B directory names lld-19.
option(VANTU_LLD "Link with lld-19 when it is installed" ON)
find_program(VANTU_LLD_PATH NAMES ld.lld-19)
if(VANTU_LLD AND VANTU_LLD_PATH)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(_vantu_lld_dir ${CMAKE_BINARY_DIR}/lld-19)
    file(MAKE_DIRECTORY ${_vantu_lld_dir})
    file(CREATE_LINK ${VANTU_LLD_PATH} ${_vantu_lld_dir}/ld.lld SYMBOLIC)
    target_link_options(vantu_flags INTERFACE -B${_vantu_lld_dir}/ -fuse-ld=lld)
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_link_options(vantu_flags INTERFACE --ld-path=${VANTU_LLD_PATH})
  endif()
endif()

# Boost.Asio and Beast in separate compilation: their non-template parts (the scheduler, the
# reactor, socket operations, error categories, the HTTP parser) compile once, into vantu_asio,
# instead of inline in every source that includes them. Asio's SSL parts need OpenSSL's libraries,
# so they go into a library of their own, vantu_asio_ssl, which every target that links
# OpenSSL::SSL links too (vantu_asio_link_ssl, called once all targets are declared).
# vantu_asio compiles with exactly the flags of vantu_flags (the sanitizers, the optimisation).
# Measured per object against the inline headers: the router's first batch 68 -> 61 CPU-s at -O3
# and 111 -> 92 under the sanitizers, server/src/admin/admin_server.cpp 16.9 -> 10.1 at -O3, for
# vantu_asio's own 12 (-O3) to 24 (sanitizers). Not in the fuzz build (off by default there): its
# few sources gain less than vantu_asio costs under the fuzzer's instrumentation.
set(_vantu_asio_default ON)
if(VANTU_FUZZ)
  set(_vantu_asio_default OFF)
endif()
option(VANTU_ASIO_SEPARATE "Compile Boost.Asio and Beast once, not inline in every source" ${_vantu_asio_default})
if(VANTU_ASIO_SEPARATE)
  set(_vantu_asio_dir ${CMAKE_BINARY_DIR}/vantu_asio)
  file(CONFIGURE OUTPUT ${_vantu_asio_dir}/asio.cpp CONTENT
    "// The implementation of Boost.Asio and Beast, compiled once.\n#include <boost/asio/impl/src.hpp>\n#include <boost/beast/src.hpp>\n")
  file(CONFIGURE OUTPUT ${_vantu_asio_dir}/asio_ssl.cpp CONTENT
    "// The implementation of Boost.Asio's SSL streams, compiled once.\n#include <boost/asio/ssl/impl/src.hpp>\n")
  target_compile_definitions(vantu_flags INTERFACE BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
  add_library(vantu_asio STATIC ${_vantu_asio_dir}/asio.cpp)
  add_library(vantu_asio_ssl STATIC ${_vantu_asio_dir}/asio_ssl.cpp)
  foreach(_t vantu_asio vantu_asio_ssl)
    target_compile_options(${_t} PRIVATE $<TARGET_PROPERTY:vantu_flags,INTERFACE_COMPILE_OPTIONS>)
    target_compile_definitions(${_t} PRIVATE $<TARGET_PROPERTY:vantu_flags,INTERFACE_COMPILE_DEFINITIONS>)
    target_link_libraries(${_t} PUBLIC Boost::headers Threads::Threads)
  endforeach()
  target_link_libraries(vantu_asio_ssl PUBLIC vantu_asio OpenSSL::SSL OpenSSL::Crypto)
  target_link_libraries(vantu_flags INTERFACE vantu_asio)
endif()

# vantu_asio_link_ssl(<target>...): each target that links OpenSSL::SSL links vantu_asio_ssl too.
function(vantu_asio_link_ssl)
  if(NOT VANTU_ASIO_SEPARATE)
    return()
  endif()
  foreach(_t IN LISTS ARGN)
    get_target_property(_imported ${_t} IMPORTED)
    if(_imported OR _t MATCHES "^vantu_asio")
      continue()
    endif()
    get_target_property(_type ${_t} TYPE)
    set(_prop LINK_LIBRARIES)
    if(_type STREQUAL "INTERFACE_LIBRARY")
      set(_prop INTERFACE_LINK_LIBRARIES)
    endif()
    get_target_property(_libs ${_t} ${_prop})
    if(NOT _libs OR NOT "OpenSSL::SSL" IN_LIST _libs)
      continue()
    endif()
    set_property(TARGET ${_t} APPEND PROPERTY ${_prop} vantu_asio_ssl)
    if(_type STREQUAL "STATIC_LIBRARY" OR _type STREQUAL "OBJECT_LIBRARY")
      get_target_property(_iface ${_t} INTERFACE_LINK_LIBRARIES)
      if(_iface AND "OpenSSL::SSL" IN_LIST _iface)
        set_property(TARGET ${_t} APPEND PROPERTY INTERFACE_LINK_LIBRARIES vantu_asio_ssl)
      else()
        set_property(TARGET ${_t} APPEND PROPERTY INTERFACE_LINK_LIBRARIES $<LINK_ONLY:vantu_asio_ssl>)
      endif()
    endif()
  endforeach()
endfunction()

# Precompiled headers. Nearly every source parses the same standard library, fmt and Boost.Asio
# headers (the tests GoogleTest too) before a line of its own: up to a quarter of a heavy object's
# compile time under the sanitizers. Compiled alternately with and without, under the sanitizers:
# common/src/error.cpp 1.6 -> 1.2 CPU-s, proto/src/tcp_test.cpp 26.7 -> 23.5,
# router/src/register_client.cpp 22.5 -> 20.3; in the release build, where test code then compiled at
# -O1, proto/src/tcp_test.cpp 19.3 -> 14.0. Code built at -O2 or more gains little (code generation
# dominates: register_client.cpp at -O3 22.2 -> 21.8) and, with the headers read first, g++ 12
# inlines differently and reports -Warray-bounds inside libstdc++'s char_traits on correct code
# (common/src/yaml.cpp, server/src/admin_cli/admin_cli_http.cpp), so only code built at -O1 or less uses them:
# the tests of the release build, and everything in the sanitizer and debug builds. Two headers,
# for libraries and for tests, since a GCC precompiled header is used only by compiles with its own
# flags (-fPIC libraries, -fPIE programs). A larger one loads slower in every source, so only
# headers most objects parse go in (nlohmann/json and Beast stay out), and only third-party ones: a
# source that forgets one of our own headers still fails to build (configure with -DVANTU_PCH=OFF
# to check a source's standard includes too). GCC only (the clang fuzz build is small);
# -Winvalid-pch reports a compile that cannot use its header.
option(VANTU_PCH "Precompile the third-party headers most sources include" ON)
set(VANTU_PCH_COMMON_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <expected> <functional> <map> <memory>
  <mutex> <optional> <span> <string> <string_view> <unordered_map> <utility> <vector>
  <fmt/format.h>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)
set(VANTU_PCH_TEST_HEADERS ${VANTU_PCH_COMMON_HEADERS} <thread> <gtest/gtest.h>)
set(VANTU_PCH_PRODUCT OFF)
set(VANTU_PCH_TESTS OFF)
if(VANTU_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
  if(VANTU_SANITIZE OR CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(VANTU_PCH_PRODUCT ON)
    set(VANTU_PCH_TESTS ON)
  elseif(CMAKE_BUILD_TYPE STREQUAL "Release")
    set(VANTU_PCH_TESTS ON)
  endif()
endif()
set(_vantu_pch_dir ${CMAKE_BINARY_DIR}/vantu_pch)
# The donors link what their users link, so that the compile definitions match (FMT_SHARED,
# GTEST_HAS_PTHREAD).
if(VANTU_PCH_PRODUCT)
  file(CONFIGURE OUTPUT ${_vantu_pch_dir}/empty.cpp CONTENT "// Only carries the libraries' precompiled header.\n")
  add_library(vantu_pch_product STATIC ${_vantu_pch_dir}/empty.cpp)
  target_link_libraries(vantu_pch_product PRIVATE vantu_flags Boost::headers fmt::fmt)
  target_precompile_headers(vantu_pch_product PRIVATE ${VANTU_PCH_COMMON_HEADERS})
endif()
if(VANTU_PCH_TESTS)
  file(CONFIGURE OUTPUT ${_vantu_pch_dir}/main.cpp CONTENT "// Only carries the tests' precompiled header.\nint main() { return 0; }\n")
  add_executable(vantu_pch_test ${_vantu_pch_dir}/main.cpp)
  set_target_properties(vantu_pch_test PROPERTIES VANTU_TEST_CODE ON)
  target_link_libraries(vantu_pch_test PRIVATE vantu_flags Boost::headers fmt::fmt GTest::gtest Threads::Threads)
  target_precompile_headers(vantu_pch_test PRIVATE ${VANTU_PCH_TEST_HEADERS})
endif()

# Libraries compile their sources in batches of up to sixteen as one translation unit too: under the
# sanitizers the sources of a library share the same Asio, fmt and std templates, instantiated and
# instrumented once per unit (measured per object, same machine and load: 939 CPU-s apart, 651 in
# batches of four over 17 libraries; vantu_jbof_set 206 -> 137, vantu_client 243 -> 151,
# vantu_common_core 45 -> 17). Batches of sixteen against four, the whole sanitizer build: 32.4
# against 34.8 CPU-minutes (vantu_router 218 -> 180 CPU-s, vantu_client 81 -> 57); a 2-core machine
# has no use for the more parallel units of smaller batches. A source that defines a name with
# internal linkage which another source of its library defines too is listed as UNITY_APART, or the
# batch fails to compile; a helper whose unqualified call argument-dependent lookup could take
# elsewhere (memory.cpp's bind) goes apart as well.
option(VANTU_UNITY_LIBS "Compile each library's sources in batches of one translation unit" ON)
set(VANTU_UNITY_BATCH 16 CACHE STRING "Sources per unity batch of a library or test program")
# g++ reports -Wsubobject-linkage for a coroutine frame holding a type of an anonymous namespace
# whenever the coroutine's source is not the main file, which in a unity batch it never is; the
# warning guards against such types in headers, and the types it finds here are each source's own.
target_compile_options(vantu_flags INTERFACE
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>>:-Wno-subobject-linkage>)

# vantu_library(name SOURCES ... [DEPS ...] [UNITY_APART sources...])
# UNITY_APART names sources (also listed in SOURCES) that compile on their own, outside the
# library's batches.
function(vantu_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;UNITY_APART" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC vantu_flags ${A_DEPS})
  if(VANTU_PCH_PRODUCT)
    target_precompile_headers(${name} REUSE_FROM vantu_pch_product)
  endif()
  list(LENGTH A_SOURCES _n)
  if(VANTU_UNITY_LIBS AND _n GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VANTU_UNITY_BATCH})
  endif()
  vantu_unity_apart(${name} ${A_UNITY_APART})
endfunction()

# vantu_unity_apart(target sources...): the sources compile on their own, outside the target's
# unity batches (for sources added with target_sources).
function(vantu_unity_apart target)
  if(ARGN)
    set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# A test program of several sources compiles them as one translation unit (a unity build, up to
# sixteen sources each): they share GoogleTest, Asio and the code under test, whose inline functions
# and templates are otherwise compiled once per source (under the sanitizers, router_metrics_test's
# three sources: 23.4 CPU-s apart, 15.6 as one; with the precompiled header, admin_test's four:
# 38.9 apart, 24.6 as one, router_kv_test's two: 37.4 and 32.3). Names with internal linkage and
# using-directives then share one scope: a target whose sources define the same name each, or open
# different namespaces, is marked NO_UNITY (a clash of names fails to compile; different overloads
# of one name would not).
option(VANTU_UNITY_TESTS "Compile each test program's sources as one translation unit" ON)

# Which test programs a build tree builds and registers with CTest: all of them (the default), the
# unit tests only (every program whose cases are not labelled e2e) or the end-to-end tests only.
# The test command builds each kind once: the unit tests under the sanitizers, the end-to-end tests
# against the release programs (scripts/test.sh). A program left out is not built by default.
set(VANTU_TESTS "all" CACHE STRING "Test programs to build and register with CTest: all, unit or e2e")
set_property(CACHE VANTU_TESTS PROPERTY STRINGS all unit e2e)
if(NOT VANTU_TESTS MATCHES "^(all|unit|e2e)$")
  message(FATAL_ERROR "VANTU_TESTS is all, unit or e2e, not '${VANTU_TESTS}'")
endif()

# vantu_discover_tests(target [RELEASE_CASES gtest-filter] <gtest_discover_tests arguments...>):
# gtest_discover_tests for a test program, when VANTU_TESTS takes its kind (e2e when its LABELS name
# e2e); otherwise the program is left out of the default build and CTest never lists it. A unit
# program's RELEASE_CASES are registered in an e2e tree (VANTU_TESTS=e2e, the release build of the
# test command) all the same: cases whose measure (resident memory, for one) the sanitizers distort.
function(vantu_discover_tests target)
  cmake_parse_arguments(A "" "RELEASE_CASES" "" ${ARGN})
  set(_kind unit)
  if("e2e" IN_LIST A_UNPARSED_ARGUMENTS)
    set(_kind e2e)
  endif()
  if(VANTU_TESTS STREQUAL "all" OR VANTU_TESTS STREQUAL _kind)
    gtest_discover_tests(${target} ${A_UNPARSED_ARGUMENTS})
  elseif(A_RELEASE_CASES AND VANTU_TESTS STREQUAL "e2e")
    gtest_discover_tests(${target} TEST_FILTER "${A_RELEASE_CASES}" ${A_UNPARSED_ARGUMENTS})
  else()
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# vantu_test(name SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [NO_UNITY] [UNITY_APART sources...]
#            [RELEASE_CASES gtest-filter])
# One GoogleTest program; each test case becomes a CTest entry. UNITY_APART names sources that
# compile on their own while the others still share a unit (as for vantu_library); RELEASE_CASES
# as for vantu_discover_tests.
function(vantu_test name)
  cmake_parse_arguments(A "NO_UNITY" "TIMEOUT;RELEASE_CASES" "SOURCES;DEPS;LABELS;UNITY_APART" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES VANTU_TEST_CODE ON)
  target_link_libraries(${name} PRIVATE vantu_flags ${A_DEPS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  if(VANTU_PCH_TESTS)
    target_precompile_headers(${name} REUSE_FROM vantu_pch_test)
  endif()
  if(VANTU_UNITY_TESTS AND NOT A_NO_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VANTU_UNITY_BATCH})
  endif()
  vantu_unity_apart(${name} ${A_UNITY_APART})
  # A parallel CTest run starts the costliest tests first; without it the e2e suites, declared last
  # and the longest, would start last and leave the run waiting on a few of them at the end.
  set(_cost 1)
  if("e2e" IN_LIST A_LABELS)
    set(_cost 100)
  endif()
  # An empty LABELS value would vanish from the list and leave "COST" as the label.
  set(_labels)
  if(A_LABELS)
    set(_labels LABELS "${A_LABELS}")
  endif()
  set(_release)
  if(A_RELEASE_CASES)
    set(_release RELEASE_CASES "${A_RELEASE_CASES}")
  endif()
  vantu_discover_tests(${name} ${_release}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} COST ${_cost} ${_labels}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# vantu_benchmark(name SOURCES ... [DEPS ...]): a Google Benchmark program, never run by CTest.
function(vantu_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT VANTU_BENCH)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE vantu_flags ${A_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# vantu_targets_below(dir out): every target declared in dir and the directories below it.
function(vantu_targets_below dir out)
  get_property(_all DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_d IN LISTS _subdirs)
    vantu_targets_below(${_d} _below)
    list(APPEND _all ${_below})
  endforeach()
  set(${out} ${_all} PARENT_SCOPE)
endfunction()

# vantu_fragments(): include every *.cmake fragment under the calling directory's src/ (or under
# the directory itself when it has no src/), sorted, so that each area declares its own targets in
# a file of its own. Only src/ is searched where there is one: beside it may lie trees that are not
# the project's sources (assets/node_modules), whose files are no fragments.
macro(vantu_fragments)
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/src)
    file(GLOB_RECURSE _vantu_frags CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cmake)
  else()
    file(GLOB_RECURSE _vantu_frags CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  endif()
  list(SORT _vantu_frags)
  foreach(_f IN LISTS _vantu_frags)
    include(${_f})
  endforeach()
endmacro()

# vantu_fuzzer(name SOURCES ... [DEPS ...]): a libFuzzer target, built only in the clang fuzz build
# (VANTU_FUZZ=ON) as part of the `vantu_fuzzers` target.
if(VANTU_FUZZ AND NOT TARGET vantu_fuzzers)
  add_custom_target(vantu_fuzzers)
endif()
function(vantu_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT VANTU_FUZZ)
    return()
  endif()
  add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
  target_link_libraries(${name} PRIVATE vantu_flags ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(vantu_fuzzers ${name})
endfunction()

# vantu_test_programs(<target>...): a GoogleTest program declared with add_executable rather than
# vantu_test (for its own environment or resource groups) is test code like every vantu_test: its
# own sources compile at the test level, and it reuses the tests' precompiled header unless it has
# one of its own.
function(vantu_test_programs)
  foreach(_t IN LISTS ARGN)
    get_target_property(_type ${_t} TYPE)
    get_target_property(_libs ${_t} LINK_LIBRARIES)
    if(NOT _type STREQUAL "EXECUTABLE" OR NOT _t MATCHES "_test$" OR NOT _libs OR NOT "GTest::gtest" IN_LIST _libs)
      continue()
    endif()
    set_target_properties(${_t} PROPERTIES VANTU_TEST_CODE ON)
    get_target_property(_own ${_t} PRECOMPILE_HEADERS)
    get_target_property(_reuse ${_t} PRECOMPILE_HEADERS_REUSE_FROM)
    if(VANTU_PCH_TESTS AND NOT _own AND NOT _reuse)
      # What the donor links, for the same compile definitions: else the header goes unused.
      target_link_libraries(${_t} PRIVATE Boost::headers fmt::fmt)
      target_precompile_headers(${_t} REUSE_FROM vantu_pch_test)
    endif()
  endforeach()
endfunction()
