# Every third-party dependency comes from Debian packages; nothing is downloaded.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(GTest REQUIRED)
if(VANTU_BENCH)
  find_package(benchmark REQUIRED)
endif()

# vantu_pkg_module(<prefix> <module>): the module's imported target PkgConfig::<prefix>, from
# pkg-config asked again at every configure. CMake 3.25 moves "-isystem <dir>" (libzmq's
# mit-krb5 directory) from a module's flags into its include directories only on the run that
# asks pkg-config; a later configure builds the target from the cached flags, where it stays a
# compile option, so every source using the module compiled once more after the first
# reconfiguration for nothing.
macro(vantu_pkg_module prefix module)
  unset(__pkg_config_checked_${prefix} CACHE)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${module})
endmacro()
vantu_pkg_module(YAML yaml-0.1)
vantu_pkg_module(XXHASH libxxhash)
vantu_pkg_module(ZSTD libzstd)
vantu_pkg_module(URING liburing)
vantu_pkg_module(JEMALLOC jemalloc)
include(GoogleTest)
